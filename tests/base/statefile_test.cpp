#include "base/statefile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "support/temp_dir.h"

namespace korvane::base {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// The name of a temporary file beside path, as a pattern.
std::string tempOf(const fs::path& path) {
  std::string quoted;
  for (const char c : path.string()) {
    if (c == '.') quoted += '\\';
    quoted += c;
  }
  return quoted + "\\.tmp\\.[A-Za-z0-9]{6}";
}

constexpr StateFileTexts kTexts{"verzeichnis für den stand anlegen", "stand schreiben",
                                "stand übernehmen"};

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  static std::string read(const fs::path& path) {
    auto got = ReadWholeFile(path, kMaxStateFileBytes);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    if (!got || !*got) return "<missing>";
    return **got;
  }

  // The names in the test's directory.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_.Path())) found.insert(entry.path().filename());
    return found;
  }

  // Sets a file's (or a link's own) modification time the given span back.
  static void age(const fs::path& path, std::chrono::seconds back) {
    const timespec when{::time(nullptr) - back.count(), 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  static unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  testing::TempDir dir_;
  mode_t oldMask_ = 022;
};

TEST_F(StateFileTest, WritesAndReadsBack) {
  const auto path = dir_ / "var" / "lib" / "korvane" / "state.json";
  ASSERT_TRUE(WriteStateFile(path, R"({"last_end_time":1797235503})", kTexts));
  EXPECT_EQ(read(path), R"({"last_end_time":1797235503})");
  EXPECT_EQ(mode(path), 0644u);
  EXPECT_EQ(mode(dir_ / "var"), 0755u);
  EXPECT_EQ(mode(dir_ / "var" / "lib" / "korvane"), 0755u);
  EXPECT_EQ(fs::directory_iterator(path.parent_path())->path(), path) << "no temporary file stays";

  // A shorter content replaces the old one whole.
  ASSERT_TRUE(WriteStateFile(path, "{}", kTexts));
  EXPECT_EQ(read(path), "{}");

  // Empty content and binary bytes go through unchanged.
  ASSERT_TRUE(WriteStateFile(path, "", kTexts));
  EXPECT_EQ(read(path), "");
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(WriteStateFile(path, bytes, kTexts));
  EXPECT_EQ(read(path), bytes);
}

// Links planted beside the file are never written through: not at the
// temporary name that writes used to take, not at the file itself (the
// link is replaced, its target keeps its content).
TEST_F(StateFileTest, PlantedLinksAreNeverWrittenThrough) {
  const auto victim = dir_.Write("victim", "unberührt");
  const auto path = dir_ / "state.json";
  fs::create_symlink(victim, path.string() + ".tmp");
  ASSERT_TRUE(WriteStateFile(path, "{}", kTexts));
  EXPECT_EQ(read(path), "{}");
  EXPECT_EQ(read(victim), "unberührt");
  EXPECT_TRUE(fs::is_symlink(path.string() + ".tmp")) << "a link by another name is none of its business";

  const auto linked = dir_ / "linked.json";
  fs::create_symlink(victim, linked);
  ASSERT_TRUE(ReplaceFile(linked, "neu", 0600));
  EXPECT_FALSE(fs::is_symlink(linked));
  EXPECT_EQ(read(linked), "neu");
  EXPECT_EQ(mode(linked), 0600u);
  EXPECT_EQ(read(victim), "unberührt");

  // the one direct write refuses a link rather than follow it
  const auto direct = WriteWholeFile(path.string() + ".tmp", "x", 0644);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), "open " + path.string() + ".tmp: too many levels of symbolic links");
  EXPECT_EQ(read(victim), "unberührt");
}

// What killed writes leave is removed by a later write once no write can
// still be at work on it; fresh ones, other files' and names of another shape stay.
TEST_F(StateFileTest, LaterWritesRemoveStaleTempFiles) {
  const auto victim = dir_.Write("victim", "unberührt");
  const auto path = dir_ / "state.json";
  const auto stale = dir_.Write("state.json.tmp.Ab3xYz", "halb");
  const auto staleLink = dir_ / "state.json.tmp.LINK00";
  fs::create_symlink(victim, staleLink);
  const auto fresh = dir_.Write("state.json.tmp.Fresh1", "in arbeit");
  const auto otherFile = dir_.Write("other.json.tmp.Ab3xYz", "fremd");
  const auto lookAlike = dir_.Write("state.json.tmp.backup1", "von hand");
  for (const auto& old : {stale, staleLink, otherFile, lookAlike}) age(old, std::chrono::hours(1));

  ASSERT_TRUE(WriteStateFile(path, "{}", kTexts));
  EXPECT_EQ(names(), (std::set<std::string>{"victim", "state.json", "state.json.tmp.Fresh1", "other.json.tmp.Ab3xYz",
                                            "state.json.tmp.backup1"}));
  EXPECT_EQ(read(victim), "unberührt");
}

TEST_F(StateFileTest, EachStepNamesItsFailure) {
  // The directory cannot be made: a file stands where it should be.
  std::ofstream(dir_ / "file") << "x";
  auto dirErr = WriteStateFile(dir_ / "file" / "sub" / "state.json", "{}", kTexts);
  ASSERT_FALSE(dirErr);
  EXPECT_EQ(dirErr.error().Message(),
            "verzeichnis für den stand anlegen: mkdir " + (dir_ / "file").string() +
                ": not a directory");

  // The temp file cannot be made: /proc takes no new files, not even from root.
  auto openErr = WriteStateFile("/proc/korvane-state.json", "{}", kTexts);
  ASSERT_FALSE(openErr);
  EXPECT_THAT(openErr.error().Message(),
              MatchesRegex("stand schreiben: open " + tempOf("/proc/korvane-state.json") + ": .+"));

  // The rename fails: a non-empty directory holds the name; the temp file goes away.
  const auto taken = dir_ / "taken.json";
  fs::create_directories(taken / "inside");
  auto renameErr = WriteStateFile(taken, "{}", kTexts);
  ASSERT_FALSE(renameErr);
  EXPECT_THAT(renameErr.error().Message(),
              MatchesRegex("stand übernehmen: rename " + tempOf(taken) + " " + taken.string() + ": is a directory"));
  EXPECT_EQ(names(), (std::set<std::string>{"file", "taken.json"}));
}

// A write that fails half-way (here: the file size limit) removes the temp
// file and leaves the old state as it was.
TEST_F(StateFileTest, FailedWriteKeepsTheOldFile) {
  const auto path = dir_ / "state.json";
  ASSERT_TRUE(WriteStateFile(path, "old", kTexts));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto got = WriteStateFile(path, std::string(100000, 'n'), kTexts);
    const std::string text = got ? "ok" : got.error().Message();
    [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  EXPECT_THAT(text, MatchesRegex("stand schreiben: write " + tempOf(path) + ": file too large"));
  EXPECT_EQ(names(), std::set<std::string>{"state.json"}) << "the failed write removed its temporary file";
  EXPECT_EQ(read(path), "old");
}

// A process killed at any moment of saving leaves one complete content.
TEST_F(StateFileTest, KillMidSaveNeverLeavesAHalfFile) {
  const auto path = dir_ / "state.json";
  const std::string a(1 << 20, 'a');
  const std::string b((3 << 19) + 7, 'b');
  ASSERT_TRUE(WriteStateFile(path, a, kTexts));

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause(0, 40);
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        if (!WriteStateFile(path, i % 2 == 0 ? b : a, kTexts)) ::_exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended on its own in round " << round;

    const std::string got = read(path);
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
  }

  // Each kill may leave its temporary file; once they are old, the next
  // write removes them all.
  EXPECT_LE(names().size(), 1u + 12u);
  for (const auto& name : names()) age(dir_ / name, std::chrono::hours(1));
  ASSERT_TRUE(WriteStateFile(path, a, kTexts));
  EXPECT_EQ(names(), std::set<std::string>{"state.json"});
}

TEST_F(StateFileTest, ReadWholeFileErrors) {
  auto missing = ReadWholeFile(dir_ / "missing.json", kMaxStateFileBytes);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  std::ofstream(dir_ / "file") << "x";
  auto notDir = ReadWholeFile(dir_ / "file" / "state.json", kMaxStateFileBytes);
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().Message(),
            "open " + (dir_ / "file" / "state.json").string() + ": not a directory");

  if (::geteuid() != 0) {  // root reads anything
    const auto locked = dir_ / "locked.json";
    std::ofstream(locked) << "{}";
    fs::permissions(locked, fs::perms::none);
    auto denied = ReadWholeFile(locked, kMaxStateFileBytes);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().Message(), "open " + locked.string() + ": permission denied");
  }
}

// Only regular files are read: a device would be read until memory runs out,
// a FIFO without a writer would block for ever.
TEST_F(StateFileTest, RefusesWhatIsNoRegularFile) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<fs::path, std::string> cases[] = {
      {"/dev/zero", "/dev/zero ist keine reguläre datei (zeichengerät)"},
      {"/dev/null", "/dev/null ist keine reguläre datei (zeichengerät)"},
      {dir_.Path(), dir_.Path().string() + " ist keine reguläre datei (verzeichnis)"},
      {fifo, fifo.string() + " ist keine reguläre datei (fifo)"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto reading = std::async(std::launch::async, [&] { return ReadWholeFile(path, kMaxStateFileBytes); });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Release the blocked reader so that the test can end.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << "the read blocked";
    }
    auto got = reading.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), error);
  }
}

TEST_F(StateFileTest, RefusesFilesOverTheLimit) {
  const auto path = dir_ / "state.json";
  std::ofstream(path) << "0123456789";
  auto fits = ReadWholeFile(path, 10);
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ(**fits, "0123456789");

  auto over = ReadWholeFile(path, 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), path.string() + " ist mit 10 bytes zu groß (höchstens 9)");

  // Sparse: 100 MB that take no room on disk and must not be read either.
  const auto huge = dir_ / "huge.json";
  std::ofstream(huge).close();
  fs::resize_file(huge, 100'000'000);
  auto refused = ReadWholeFile(huge, kMaxStateFileBytes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), huge.string() + " ist mit 100000000 bytes zu groß (höchstens 16777216)");
}

// Files that report no size (those of /proc) are read only to one byte past the limit.
TEST_F(StateFileTest, ReadsNoMoreThanTheLimitWhereTheSizeIsUnknown) {
  auto status = ReadWholeFile("/proc/self/status", kMaxStateFileBytes);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  ASSERT_GT((*status)->size(), 100u);

  auto bounded = ReadWholeFile("/proc/self/status", 100);
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error().Message(), "/proc/self/status ist zu groß (mehr als 100 bytes)");
}

TEST_F(StateFileTest, ReadsLargeFilesWhole) {
  std::string big;
  for (int i = 0; i < 300000; ++i) big += std::to_string(i) + ",";
  std::ofstream(dir_ / "big") << big;
  EXPECT_EQ(read(dir_ / "big"), big);
}

}  // namespace
}  // namespace korvane::base
