#include "exec/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/temp_dir.h"

namespace korvane::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Far above what any of these children needs.
const Limits kLimits{60s};

// Whether the process has ended: gone, or a zombie left for whoever adopted it.
bool hasEnded(pid_t pid) {
  const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t name = stat.rfind(')');
  return name == std::string::npos || stat.compare(name, 3, ") Z") == 0 || stat.compare(name, 3, ") X") == 0;
}

class RunTest : public ::testing::Test {
 protected:
  // Waits until the child has written the file (it is running by then).
  static std::string awaitFile(const fs::path& path) {
    testing::WaitUntil([&] { return fs::exists(path); }, std::chrono::seconds(60));
    return testing::ReadFile(path);
  }

  struct Stopped {
    Outcome outcome;
    std::string marker;  // what the script wrote into it
  };
  // Runs the script (the marker's path as $1) on a thread of its own and
  // requests the stop once the script has written the marker.
  Stopped stopOnceMarked(const std::string& script) {
    std::stop_source stop;
    const auto marker = dir_ / "marker";
    Outcome got;
    std::thread runner(
        [&] { got = exec::Run(stop.get_token(), "sh", {"-c", script, "sh", marker.string()}, kLimits); });
    std::string written = awaitFile(marker);
    stop.request_stop();
    runner.join();
    return {std::move(got), std::move(written)};
  }

  testing::TempDir dir_;
};

Outcome sh(const std::string& script, std::vector<std::string> args = {}, const Limits& limits = kLimits) {
  args.insert(args.begin(), {"-c", script, "sh"});
  return exec::Run(std::stop_token(), "sh", args, limits);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(RunTest, ArgumentsArriveUnchanged) {
  auto got = sh(R"(for a; do printf '[%s]\n' "$a"; done)",
                {"a b", "x=y", "", "\"q\"", "$HOME", "*", "ä — ü", "-c"});
  EXPECT_FALSE(got.failure.has_value()) << got.failure->Message();
  EXPECT_THAT(lines(got.out),
              ElementsAre("[a b]", "[x=y]", "[]", "[\"q\"]", "[$HOME]", "[*]", "[ä — ü]", "[-c]"));
  EXPECT_EQ(got.err, "");
}

TEST_F(RunTest, StdinIsEmptyDevNull) {
  auto got = sh(R"(cat; echo "end"; readlink /proc/$$/fd/0)");
  EXPECT_FALSE(got.failure.has_value());
  EXPECT_EQ(got.out, "end\n/dev/null\n");
}

TEST_F(RunTest, AbsolutePathRunsWithoutSearch) {
  auto got = exec::Run(std::stop_token(), "/bin/sh", {"-c", "echo ok"}, kLimits);
  EXPECT_FALSE(got.failure.has_value());
  EXPECT_EQ(got.out, "ok\n");
}

TEST_F(RunTest, ExitStatusKeepsBothStreams) {
  auto got = sh("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(got.failure.has_value());
  EXPECT_EQ(got.failure->Message(), "exit status 3");
  EXPECT_EQ(got.out, "out\n");
  EXPECT_EQ(got.err, "err\n");

  EXPECT_EQ(sh("exit 255").failure->Message(), "exit status 255");
}

TEST_F(RunTest, DeathBySignalIsNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"KILL", "signal: killed"},
      {"TERM", "signal: terminated"},
      {"INT", "signal: interrupt"},
      {"HUP", "signal: hangup"},
      {"PIPE", "signal: broken pipe"},
      {"ABRT", "signal: aborted"},
      {"SEGV", "signal: segmentation fault"},
      {"40", "signal: 40"},
  };
  for (const auto& [sig, want] : cases) {
    // No core files: they would add " (core dumped)".
    auto got = sh(std::string("ulimit -c 0; kill -") + sig + " $$; sleep 5");
    ASSERT_TRUE(got.failure.has_value()) << sig;
    EXPECT_EQ(got.failure->Message(), want);
  }
}

// The parent's blocked and ignored signals must not reach the child.
TEST_F(RunTest, ChildStartsWithDefaultSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  auto oldInt = ::signal(SIGINT, SIG_IGN);

  auto term = sh("kill -TERM $$; sleep 5");
  auto pipe = sh("kill -PIPE $$; sleep 5");
  auto interrupt = sh("kill -INT $$; sleep 5");
  // grep itself is the child here: a shell would change its own mask while it waits.
  auto mask = exec::Run(std::stop_token(), "grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, kLimits);

  ::signal(SIGINT, oldInt);
  ::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_EQ(term.failure->Message(), "signal: terminated");
  EXPECT_EQ(pipe.failure->Message(), "signal: broken pipe");
  EXPECT_EQ(interrupt.failure->Message(), "signal: interrupt");
  EXPECT_THAT(mask.out, ::testing::HasSubstr("SigBlk:\t0000000000000000"));
}

TEST_F(RunTest, StartFailures) {
  auto missing = exec::Run(std::stop_token(), "korvane-no-such-program", {"get", "/nodes"}, kLimits);
  ASSERT_TRUE(missing.failure.has_value());
  EXPECT_EQ(missing.failure->Message(),
            R"(exec: "korvane-no-such-program": executable file not found in $PATH)");
  auto empty = exec::Run(std::stop_token(), "", {}, kLimits);
  ASSERT_TRUE(empty.failure.has_value());
  EXPECT_EQ(empty.failure->Message(), R"(exec: "": executable file not found in $PATH)");

  auto noPath = exec::Run(std::stop_token(), (dir_ / "nope").string(), {}, kLimits);
  ASSERT_TRUE(noPath.failure.has_value());
  EXPECT_EQ(noPath.failure->Message(),
            "fork/exec " + (dir_ / "nope").string() + ": no such file or directory");

  const auto plain = dir_ / "plain";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // Without any x bit even root may not execute it.
  auto denied = exec::Run(std::stop_token(), plain.string(), {}, kLimits);
  ASSERT_TRUE(denied.failure.has_value());
  EXPECT_EQ(denied.failure->Message(), "fork/exec " + plain.string() + ": permission denied");
}

TEST_F(RunTest, StopKillsTheChild) {
  Outcome got = stopOnceMarked("echo before; : > \"$1\"; exec sleep 30").outcome;
  ASSERT_TRUE(got.failure.has_value());
  EXPECT_EQ(got.failure->Message(), "signal: killed");
  EXPECT_EQ(got.out, "before\n");
}

// A child that closed its output early is still waited for, and still killed on stop.
TEST_F(RunTest, StopKillsAChildWithClosedOutput) {
  Outcome got = stopOnceMarked("echo bye; exec >&- 2>&-; : > \"$1\"; exec sleep 30").outcome;
  ASSERT_TRUE(got.failure.has_value());
  EXPECT_EQ(got.failure->Message(), "signal: killed");
  EXPECT_EQ(got.out, "bye\n");

  auto normal = sh("exec >&- 2>&-; sleep 0.2; exit 4");
  ASSERT_TRUE(normal.failure.has_value());
  EXPECT_EQ(normal.failure->Message(), "exit status 4");
}

// Whatever way a run ends, nothing the child started lives on: a wrapper's
// own child that keeps the output pipe open is killed with it and does not
// hold Run up.
TEST_F(RunTest, EveryEndTakesTheWholeGroup) {
  struct Case {
    const char* name;
    const char* tail;  // what the wrapper does after starting its child
    Limits limits;
    bool stop;
    const char* failure;
    bool limited;
  } cases[] = {
      {"stop", "wait", kLimits, true, "signal: killed", false},
      {"time limit", "wait", {2s}, false, "keine antwort nach 2s, prozess beendet", true},
      {"output cap", "yes", {60s, 64 << 10}, false, "ausgabe größer als 64 KiB, prozess beendet", true},
      {"own exit", "exit 5", kLimits, false, "exit status 5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = std::string("sleep 300 & echo started; echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; ") + c.tail;
    const auto marker = dir_ / "marker";
    fs::remove(marker);
    Outcome got;
    if (c.stop) {
      got = stopOnceMarked(script).outcome;
    } else {
      got = sh(script, {marker.string()}, c.limits);
    }
    ASSERT_TRUE(fs::exists(marker)) << "the wrapper did not get to start its child";
    const pid_t grandchild = std::stoi(testing::ReadFile(marker));
    if (!testing::WaitUntil([&] { return hasEnded(grandchild); }, 10s)) {
      ADD_FAILURE() << "the wrapper's child " << grandchild << " outlived the run";
      ::kill(grandchild, SIGKILL);
    }
    ASSERT_TRUE(got.failure.has_value());
    EXPECT_EQ(got.failure->Message(), c.failure);
    EXPECT_EQ(got.failure->IsStopped(), c.stop) << "only a stop is a stop, whatever the text";
    EXPECT_EQ(got.limited, c.limited);
    EXPECT_THAT(got.out, ::testing::StartsWith("started\n"));
  }
}

// A child that talks or waits for ever is ended at its limit; up to the cap
// all output is kept.
TEST_F(RunTest, LimitsEndTheChild) {
  constexpr size_t kCap = 64 << 10;
  struct Case {
    const char* name;
    const char* script;
    Limits limits;
    const char* failure;  // empty: the run succeeds
    size_t out, err;      // bytes captured
  } cases[] = {
      {"endless stdout", "yes", {60s, kCap}, "ausgabe größer als 64 KiB, prozess beendet", kCap, 0},
      {"endless stderr", "yes >&2", {60s, kCap}, "fehlerausgabe größer als 64 KiB, prozess beendet", 0, kCap},
      {"one byte over", "head -c 65537 /dev/zero", {60s, kCap}, "ausgabe größer als 64 KiB, prozess beendet",
       kCap, 0},
      {"exactly the cap on both", "head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2", {60s, kCap}, "", kCap,
       kCap},
      {"a cap that is no round size", "head -c 1001 /dev/zero", {60s, 1000},
       "ausgabe größer als 1000 byte, prozess beendet", 1000, 0},
      {"the default cap", "yes", kLimits, "ausgabe größer als 64 MiB, prozess beendet", 64u << 20, 0},
      // Keeping only the tail still counts every byte against the cap.
      {"tail of endless stdout", "yes", {60s, kCap, 100}, "ausgabe größer als 64 KiB, prozess beendet", 100, 0},
      {"tail of both", "head -c 100000 /dev/zero; head -c 50 /dev/zero >&2", {60s, kCap * 2, 100}, "", 100, 50},
      {"silent hang", "exec sleep 30", {300ms}, "keine antwort nach 300ms, prozess beendet", 0, 0},
      {"hang with closed streams", "exec >&- 2>&-; exec sleep 30", {300ms},
       "keine antwort nach 300ms, prozess beendet", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = sh(c.script, {}, c.limits);
    EXPECT_EQ(got.failure.has_value() ? got.failure->Message() : "", c.failure);
    EXPECT_EQ(got.limited, *c.failure != '\0');
    EXPECT_EQ(got.out.size(), c.out);
    EXPECT_EQ(got.err.size(), c.err);
  }
}

TEST_F(RunTest, TailKeepsTheLastBytes) {
  Outcome got = sh("seq 1 100000; echo kaputt >&2; exit 1", {}, {60s, kOutputCap, 10});
  EXPECT_EQ(got.out, "99\n100000\n");
  EXPECT_EQ(got.err, "kaputt\n");
  EXPECT_EQ(got.failure.has_value() ? got.failure->Message() : "", "exit status 1");
}

// The program's credentials stay with it: no child sees them, and the
// program itself still has them.
TEST_F(RunTest, SecretsStayOutOfTheChild) {
  const std::pair<const char*, const char*> vars[] = {
      {"KORVANE_TOKEN_SECRET", "geheim-1"},
      {"KORVANE_SMTP_PASSWORD", "geheim-2"},
      {"KORVANE_TOKEN_SECRET_HINT", "bleibt"},  // only the exact names are secret
      {"KORVANE_RUN_TEST", "bleibt"},
  };
  for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  auto got = exec::Run(std::stop_token(), "env", {}, kLimits);
  const bool parentKeeps = std::getenv("KORVANE_TOKEN_SECRET") != nullptr &&
                           std::getenv("KORVANE_SMTP_PASSWORD") != nullptr;
  for (const auto& [name, value] : vars) ::unsetenv(name);

  ASSERT_FALSE(got.failure.has_value()) << got.failure->Message();
  std::vector<std::string> seen;  // the child's entries of the table's variables, and its PATH
  for (const auto& line : lines(got.out)) {
    const std::string name = line.substr(0, line.find('='));
    if (name == "PATH" || std::any_of(std::begin(vars), std::end(vars), [&](auto& v) { return name == v.first; })) {
      seen.push_back(line);
    }
  }
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("KORVANE_TOKEN_SECRET_HINT=bleibt", "KORVANE_RUN_TEST=bleibt",
                                                    "PATH=" + std::string(std::getenv("PATH"))));
  EXPECT_TRUE(parentKeeps);
}

TEST_F(RunTest, StopBeforeStartRunsNothing) {
  std::stop_source stop;
  stop.request_stop();
  const auto marker = dir_ / "ran";
  auto got = exec::Run(stop.get_token(), "sh", {"-c", ": > \"$1\"", "sh", marker.string()}, kLimits);
  ASSERT_TRUE(got.failure.has_value());
  EXPECT_EQ(got.failure->Message(), "context canceled");
  EXPECT_TRUE(got.failure->IsStopped());
  EXPECT_FALSE(fs::exists(marker));
}

// Several MiB interleaved on both streams: reading one stream to its end
// before the other would deadlock.
TEST_F(RunTest, LargeOutputOnBothStreams) {
  auto got = sh(R"(for i in 1 2 3 4; do
      head -c 1048576 /dev/zero | tr '\0' o
      head -c 1048576 /dev/zero | tr '\0' e >&2
    done)");
  EXPECT_FALSE(got.failure.has_value());
  EXPECT_EQ(got.out.size(), 4u << 20);
  EXPECT_EQ(got.err.size(), 4u << 20);
  EXPECT_EQ(got.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(got.err.find_first_not_of('e'), std::string::npos);
}

// Descriptors of this process that a child may inherit legitimately.
std::set<int> inheritableFds() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

// Runs from several threads at once keep their output apart, and no child
// inherits another run's pipes.
TEST_F(RunTest, ConcurrentRuns) {
  std::set<int> allowed = inheritableFds();
  allowed.insert({0, 1, 2});
  constexpr int kThreads = 6;
  constexpr int kRuns = 15;
  std::vector<std::string> problems(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRuns; ++r) {
          const std::string id = std::to_string(t) + "/" + std::to_string(r);
          auto got = sh(R"(printf '%s' "$1" >&2; ls /proc/$$/fd; exit $2)",
                        {id, std::to_string(r % 3)});
          const bool wantFail = r % 3 != 0;
          if (got.err != id) problems[t] += "err " + got.err + " for " + id + "; ";
          if (got.failure.has_value() != wantFail) problems[t] += "status for " + id + "; ";
          for (const auto& fd : lines(got.out)) {
            if (!allowed.contains(std::stoi(fd))) problems[t] += "fd " + fd + " leaked to " + id + "; ";
          }
          if (!problems[t].empty()) return;  // the first run that went wrong says enough
        }
      });
    }
  }
  for (const auto& p : problems) EXPECT_EQ(p, "");
}

}  // namespace
}  // namespace korvane::exec
