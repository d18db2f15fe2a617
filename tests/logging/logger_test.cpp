/*
 * Checks the structured line logger: a record renders as a time stamp, the level, msg and its
 * attributes as key=value, with quoting, escaping and truncation only where needed. The fixture
 * fixes the local time zone and injects a clock returning one instant, so every stamp equals
 * kStamp, and MemorySink collects the output for comparison. Derived loggers add fixed attributes,
 * a Batch gathers records into one sink write, and a redirected logger renders into another sink
 * whose text WriteRendered can pass on later. WriteFailureLine writes a differently formatted line
 * straight to a FILE*, and lines to the stream named by JOURNAL_STREAM gain a syslog priority
 * prefix.
 */
#include "logging/logger.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace korvane::logging {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 2026-12-14 09:05:03.042 in the zone set below.
const base::Time kNow = base::Time(seconds(1797235503)) + milliseconds(42);
// The +01:00 offset comes from the zone rule set in SetUp, and the stamp carries milliseconds.
constexpr const char* kStamp = "time=2026-12-14T09:05:03.042+01:00";

class LoggerTest : public ::testing::Test {
 protected:
  // Saves any existing TZ, forces a fixed POSIX zone rule and calls tzset so the C library rereads
  // it; otherwise the expected stamps would depend on the host's zone.
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) savedTz_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  // Puts back the saved TZ, or removes it if there was none, and calls tzset again so later tests
  // see the host's own zone.
  void TearDown() override {
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Builds a logger on the fixture's shared sink with a clock that always returns kNow; tests that
  // need their own sink construct Logger directly.
  Logger logger(Level min = Level::Info) {
    return Logger(sink_, min, [] { return kNow; });
  }

  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  // Empty when TZ was unset before the test, which tells TearDown to unset rather than restore.
  std::optional<std::string> savedTz_;
};

struct FormatCase {
  std::string msg;
  std::vector<Attr> attrs;
  std::string want;  // everything after "level=INFO "
};

// A value stays bare unless it is empty or holds a space, '=', a quote, a control character or an
// invalid byte. Quoted values use backslash escapes such as \n, \t and \xff. Valid multibyte UTF-8
// and a lone backslash stay bare. Keys follow the same rule, the message is quoted like any value,
// and an Error renders as its message text.
TEST_F(LoggerTest, QuotesOnlyWhatNeedsIt) {
  const FormatCase cases[] = {
      {"dienst gestartet", {}, R"(msg="dienst gestartet")"},
      {"start", {{"node", "pve1"}}, "msg=start node=pve1"},
      {"x", {{"wert", ""}}, R"(msg=x wert="")"},
      {"x", {{"wert", "a b"}}, R"(msg=x wert="a b")"},
      {"x", {{"wert", "a=b"}}, R"(msg=x wert="a=b")"},
      {"x", {{"wert", "sag \"ja\""}}, R"(msg=x wert="sag \"ja\"")"},
      {"x", {{"wert", "zwei\nzeilen"}}, R"(msg=x wert="zwei\nzeilen")"},
      {"x", {{"wert", "tab\there"}}, R"(msg=x wert="tab\there")"},
      {"x", {{"wert", "\xff"}}, R"(msg=x wert="\xff")"},
      {"x", {{"wert", "größe"}}, "msg=x wert=größe"},
      {"x", {{"wert", "a\\b"}}, R"(msg=x wert=a\b)"},
      {"x", {{"im cluster", 3}}, R"(msg=x "im cluster"=3)"},
      {"x", {{"", "leer"}}, R"(msg=x ""=leer)"},
      {"", {}, R"(msg="")"},
      {"gast übernommen", {{"vmid", 101}, {"node", "pve1"}},
       R"(msg="gast übernommen" vmid=101 node=pve1)"},
      {"x", {{"fehler", base::Error("stand lesen: open /x: permission denied")}},
       R"(msg=x fehler="stand lesen: open /x: permission denied")"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemorySink>();
    // A fresh sink per case keeps each case's output apart.
    Logger(sink, Level::Info, [] { return kNow; }).Log(Level::Info, c.msg, c.attrs);
    EXPECT_EQ(sink->Text(), std::string(kStamp) + " level=INFO " + c.want + "\n");
  }
}

// A value or message past the limit keeps its first kMaxTextBytes, less a
// character that does not fit whole, and says how much went; the marker is
// part of the value, so the value stays one quoted value.
TEST_F(LoggerTest, LongTextsAreCutOnACharacterBoundary) {
  // The cases assume kMaxTextBytes is 4096: the 10,000,000-byte value keeps 4096 bytes and reports
  // 10,000,000 - 4096 = 9,995,904 cut. The two-byte ä starting at byte 4096 does not fit whole, so
  // 4095 bytes stay and 2 + 9 = 11 are cut; likewise 3 + 9 = 12 for the euro sign and 4 + 9 = 13
  // for the emoji.
  const std::string x4096(kMaxTextBytes, 'x');
  const auto xs = [](size_t n) { return std::string(n, 'x'); };
  struct Case {
    std::string value;
    std::string want;  // the rendered value
  } cases[] = {
      {x4096, x4096},  // exactly at the limit: whole, bare
      {x4096 + "y", "\"" + x4096 + "…[1 bytes gekürzt]\""},
      {std::string(10'000'000, 'x'), "\"" + x4096 + "…[9995904 bytes gekürzt]\""},
      // ä is two bytes, its first one the last byte that fits: it goes whole.
      {xs(4095) + "ä" + xs(9), "\"" + xs(4095) + "…[11 bytes gekürzt]\""},
      {xs(4094) + "€" + xs(9), "\"" + xs(4094) + "…[12 bytes gekürzt]\""},
      {xs(4093) + "\U0001F600" + xs(9), "\"" + xs(4093) + "…[13 bytes gekürzt]\""},
      // A character that ends right at the limit stays.
      {xs(4094) + "ä" + xs(9), "\"" + xs(4094) + "ä…[9 bytes gekürzt]\""},
      // Escapes apply to what is kept, the marker sits inside the quotes.
      {xs(4094) + "\"\n" + xs(5), "\"" + xs(4094) + "\\\"\\n…[5 bytes gekürzt]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.size());
    auto sink = std::make_shared<MemorySink>();
    Logger(sink, Level::Info, [] { return kNow; }).Info("x", {{"wert", c.value}});
    EXPECT_EQ(sink->Text(), std::string(kStamp) + " level=INFO msg=x wert=" + c.want + "\n");
  }

  // The message, the fixed attributes of a derived logger and the failure line are cut alike.
  const std::string huge(1 << 20, 'z');
  // 1 << 20 is 1,048,576 bytes, and keeping 4096 leaves 1,044,480 in each marker.
  const std::string cut = "\"" + std::string(kMaxTextBytes, 'z') + "…[1044480 bytes gekürzt]\"";
  // The message, the derived logger's fixed upid and the call's own fehler are each cut on their
  // own.
  logger().With({{"upid", huge}}).Error(huge, {{"fehler", huge}});
  EXPECT_EQ(sink_->Text(), std::string(kStamp) + " level=ERROR msg=" + cut + " upid=" + cut + " fehler=" + cut + "\n");

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Here the message is cut but left unquoted, unlike the logger's msg, while the attribute value
  // gets the same quoted form.
  WriteFailureLine(huge, {{"fehler", huge}}, file, kNow);
  std::rewind(file);
  // Room for three cut texts, more than the one line written; the string is then shrunk to what
  // fread returned.
  std::string text(3 * kMaxTextBytes, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  EXPECT_EQ(text, "2026/12/14 09:05:03 ERROR " + std::string(kMaxTextBytes, 'z') + "…[1044480 bytes gekürzt] fehler=" +
                      cut + "\n");
}

// Durations render with units, 86400 s as 24h0m0s and 500 ms as 500ms. Booleans render as true or
// false, and 64-bit integers in full, up to the unsigned maximum. String lists appear in brackets,
// space-separated and quoted only when the rendered list needs it, so "[a b]" is quoted while
// "[local-lvm]" and "[]" stay bare.
TEST_F(LoggerTest, ValueKinds) {
  const std::vector<std::string> two = {"a", "b"};
  const std::vector<std::string> one = {"local-lvm"};
  const std::vector<std::string> none;
  logger().Info("werte", {{"abstand", base::Seconds(86400)},
                          {"kurz", base::Duration(std::chrono::milliseconds(500))},
                          {"an", true},
                          {"aus", false},
                          {"anzahl", int64_t{-7}},
                          {"gross", uint64_t{18446744073709551615u}},
                          {"liste", two},
                          {"eine", one},
                          {"keine", none}});
  EXPECT_EQ(sink_->Text(), std::string(kStamp) +
                               " level=INFO msg=werte abstand=24h0m0s kurz=500ms an=true aus=false"
                               " anzahl=-7 gross=18446744073709551615 liste=\"[a b]\" eine=[local-lvm]"
                               " keine=[]\n");
}

// Each minimum is tried with one record per level; the expected lines rely on Level ordering Debug
// below Info below Warn below Error.
TEST_F(LoggerTest, LevelsAndMinimum) {
  for (Level min : {Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    auto sink = std::make_shared<MemorySink>();
    int clockCalls = 0;
    Logger log(sink, min, [&] {
      ++clockCalls;
      return kNow;
    });
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    std::vector<std::string> want;
    if (min <= Level::Debug) want.push_back(std::string(kStamp) + " level=DEBUG msg=d");
    if (min <= Level::Info) want.push_back(std::string(kStamp) + " level=INFO msg=i");
    if (min <= Level::Warn) want.push_back(std::string(kStamp) + " level=WARN msg=w");
    // Error is expected at every minimum tried.
    want.push_back(std::string(kStamp) + " level=ERROR msg=e");
    EXPECT_EQ(sink->Lines(), want);
    // Dropped records are not even stamped.
    EXPECT_EQ(clockCalls, static_cast<int>(want.size()));
    // Enabled(Debug) holds only for the Debug minimum, while Error is enabled at every minimum.
    EXPECT_EQ(log.Enabled(Level::Debug), min == Level::Debug);
    EXPECT_TRUE(log.Enabled(Level::Error));
  }
}

// Fixed attributes follow msg and precede the call's own attributes, parents' first, in the order
// of With calls. Deriving leaves the parent unchanged, and With({}) adds nothing.
TEST_F(LoggerTest, DerivedLoggersPutFixedAttributesFirst) {
  Logger base = logger();
  Logger node = base.With({{"node", "pve1"}});
  Logger rule = node.With(std::vector<Attr>{{"regel", "io_limits"}, {"modus", "enforce"}});

  rule.Info("geplant", {{"vmid", 101}});
  node.Warn("nur node");
  base.Info("ohne");
  node.With({}).Info("leer abgeleitet");

  EXPECT_THAT(sink_->Lines(),
              ::testing::ElementsAre(
                  std::string(kStamp) +
                      " level=INFO msg=geplant node=pve1 regel=io_limits modus=enforce vmid=101",
                  std::string(kStamp) + " level=WARN msg=\"nur node\" node=pve1",
                  std::string(kStamp) + " level=INFO msg=ohne",
                  std::string(kStamp) + " level=INFO msg=\"leer abgeleitet\" node=pve1"));
}

// A batch writes its lines, as the logger would, with one write when it
// ends; dropped levels and an empty batch write nothing.
TEST_F(LoggerTest, BatchWritesItsLinesAtOnce) {
  // Keeps each Write call as its own entry, so the test counts writes rather than lines.
  struct CountingSink : Sink {
    std::vector<std::string> writes;
    void Write(std::string_view text) override { writes.emplace_back(text); }
  };
  auto sink = std::make_shared<CountingSink>();
  Logger log = Logger(sink, Level::Info, [] { return kNow; }).With({{"vmid", 101}});
  {
    // Nothing reaches the sink while the batch lives; when it ends, its lines, each with the fixed
    // vmid, go out in one Write.
    Batch batch(log);
    batch.Info("eins", {{"feld", "scsi0"}});
    batch.Debug("verworfen");
    batch.Info("zwei");
    EXPECT_TRUE(sink->writes.empty());
  }
  { Batch empty(log); }
  { Batch onlyDropped(log); onlyDropped.Debug("verworfen"); }
  // Only the first batch wrote; the empty batch and the one with only dropped records made no
  // Write call at all.
  ASSERT_EQ(sink->writes.size(), 1u);
  EXPECT_EQ(sink->writes[0], std::string(kStamp) + " level=INFO msg=eins vmid=101 feld=scsi0\n" + kStamp +
                                 " level=INFO msg=zwei vmid=101\n");
}

// Redirected keeps the level filter and fixed attributes but sends lines to held. WriteRendered
// later passes held's text to the original sink as is, after the line written directly in between,
// and an empty string adds no line.
TEST_F(LoggerTest, ARedirectedLoggerRendersAlikeAndItsLinesPassOnUnchanged) {
  auto held = std::make_shared<MemorySink>();
  const Logger base = logger(Level::Debug).With({{"node", "pve1"}});
  const Logger redirected = base.Redirected(held).With({{"vmid", 101}});
  redirected.Debug("eins", {{"a", 1}});
  base.Info("dazwischen");
  redirected.Error("zwei");
  EXPECT_EQ(held->Lines().size(), 2u);
  base.WriteRendered(held->Text());
  base.WriteRendered("");
  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("level=INFO msg=dazwischen node=pve1"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("level=DEBUG msg=eins node=pve1 vmid=101 a=1"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("level=ERROR msg=zwei node=pve1 vmid=101"));
}

// Each attribute gets a leading space so the result can follow the message directly; an empty list
// gives an empty string.
TEST_F(LoggerTest, RenderAttrs) {
  EXPECT_EQ(RenderAttrs({}), "");
  EXPECT_EQ(RenderAttrs({{"a", 1}, {"b c", "d e"}}), R"( a=1 "b c"="d e")");
  EXPECT_EQ(RenderAttrs(std::vector<Attr>{{"k", ""}}), R"( k="")");
}

// Lines written from many threads arrive whole, one per record.
TEST_F(LoggerTest, ConcurrentWritersNeverInterleave) {
  // Eight threads each log 400 lines of different lengths through one StreamSink, and the file is
  // then parsed line by line.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  {
    // Leaving the inner scope joins the jthreads, which are declared after log and so destroyed
    // first; the logger is then destroyed before the file is read back.
    Logger log(StreamSink(file), Level::Info, [] { return kNow; });
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        // Each thread derives its own logger from the shared one, so With also runs concurrently.
        const Logger mine = log.With({{"faden", t}});
        // Long values make a torn write likely if the sink were not serialised.
        const std::string fill(static_cast<size_t>(500 + t * 300), static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) mine.Info("zeile", {{"nr", i}, {"text", fill}});
      });
    }
  }
  std::rewind(file);
  std::string text;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);

  // next[t] is the nr expected next from thread t: lines from different threads may interleave,
  // but each thread's own lines must stay in order.
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  int count = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line has no line break";
    const std::string one = text.substr(start, end - start);
    const std::string head = std::string(kStamp) + " level=INFO msg=zeile faden=";
    ASSERT_TRUE(one.starts_with(head)) << one.substr(0, 200);
    // With 8 threads the number is one digit, so the single character after "faden=" names the
    // writer.
    const int t = one[head.size()] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << one.substr(0, 200);
    const std::string want = head + std::to_string(t) + " nr=" + std::to_string(next[t]++) +
                             " text=" + std::string(static_cast<size_t>(500 + t * 300), static_cast<char>('a' + t));
    ASSERT_EQ(one, want) << "thread " << t << " lost, reordered or tore a line";
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// The failure line has a slash-separated date, a time without milliseconds and a bare ERROR. Its
// message stays unquoted even with spaces, while attribute values are quoted as in the logger.
// Without attributes only the message follows.
TEST_F(LoggerTest, FailureLine) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  WriteFailureLine("dienst beendet",
                   {{"fehler", base::Error("konfiguration lesen: open /x: no such file or directory")}},
                   file, kNow);
  WriteFailureLine("ohne attribute", {}, file, kNow);
  std::rewind(file);
  char buf[512];
  const size_t n = std::fread(buf, 1, sizeof buf, file);
  std::fclose(file);
  EXPECT_EQ(std::string(buf, n),
            "2026/12/14 09:05:03 ERROR dienst beendet fehler=\"konfiguration lesen: open /x: no "
            "such file or directory\"\n"
            "2026/12/14 09:05:03 ERROR ohne attribute\n");
}

// What the stream holds from offset `from` on.
std::string readFrom(std::FILE* file, long from) {
  // Flushes buffered output so the read sees everything written, reads from the offset, then seeks
  // back to the end so later writes append.
  std::fflush(file);
  std::fseek(file, from, SEEK_SET);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fseek(file, 0, SEEK_END);
  return text;
}

// JOURNAL_STREAM set to a value, or removed, for one scope.
class JournalStreamEnv {
 public:
  // Saves the prior value, if any, so the destructor can restore the environment exactly, even for
  // the unset case.
  explicit JournalStreamEnv(const std::optional<std::string>& value) {
    if (const char* old = ::getenv("JOURNAL_STREAM")) saved_ = old;
    if (value) {
      ::setenv("JOURNAL_STREAM", value->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  ~JournalStreamEnv() {
    if (saved_) {
      ::setenv("JOURNAL_STREAM", saved_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Only lines written to the very stream that JOURNAL_STREAM names open with
// their syslog priority; the line after the prefix stays as it was. Any
// other stream or value leaves the lines bare.
TEST_F(LoggerTest, JournalLinesOpenWithTheirPriority) {
  // IsJournal compares the stream's device and inode, written as dev:ino, against JOURNAL_STREAM,
  // and only an exact match counts. A different device or inode, extra text before or after, an
  // extra field, the inode alone, a lone ':' and an empty value all fail. Prefixes follow the
  // syslog priorities: <7> Debug, <6> Info, <4> Warn and <3> Error. Batch lines and the failure
  // line get them too.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  struct stat st {};
  ASSERT_EQ(::fstat(::fileno(file), &st), 0);
  const std::string own = fmt::format("{}:{}", st.st_dev, st.st_ino);
  const struct {
    std::optional<std::string> env;
    bool journal;
  } cases[] = {
      {own, true},
      {std::nullopt, false},
      {fmt::format("{}:{}", st.st_dev, st.st_ino + 1), false},
      {fmt::format("{}:{}", st.st_dev + 1, st.st_ino), false},
      {own + "x", false},
      {own + ":1", false},
      {" " + own, false},
      {fmt::format("{}", st.st_ino), false},
      {":", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    const JournalStreamEnv env(c.env);
    EXPECT_EQ(IsJournal(file), c.journal);

    // All cases share one file, so each reads back only what it wrote after this offset.
    const long start = std::ftell(file);
    // A fresh logger and StreamSink are built after this case's environment is set.
    Logger log(StreamSink(file), Level::Debug, [] { return kNow; });
    log.Debug("d");
    log.Info("i");
    log.Warn("w", {{"vmid", 101}});
    log.Error("e");
    {
      Batch batch(log);
      batch.Info("eins");
      batch.Debug("zwei");
    }
    WriteFailureLine("dienst beendet", {{"fehler", "kaputt"}}, file, kNow);

    // Yields the prefix only when this case expects journal output.
    const auto p = [&](const char* prefix) { return std::string(c.journal ? prefix : ""); };
    EXPECT_EQ(readFrom(file, start), p("<7>") + kStamp + " level=DEBUG msg=d\n" +
                                         p("<6>") + kStamp + " level=INFO msg=i\n" +
                                         p("<4>") + kStamp + " level=WARN msg=w vmid=101\n" +
                                         p("<3>") + kStamp + " level=ERROR msg=e\n" +
                                         p("<6>") + kStamp + " level=INFO msg=eins\n" +
                                         p("<7>") + kStamp + " level=DEBUG msg=zwei\n" +
                                         p("<3>") + "2026/12/14 09:05:03 ERROR dienst beendet fehler=kaputt\n");
  }
  std::fclose(file);
}

}  // namespace
}  // namespace korvane::logging
