// The report's state file: what loads, what is refused, how it is written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "report/state.h"
#include "support/temp_dir.h"

namespace korvane::report {
namespace {

using ::testing::StartsWith;

// Each case writes the given content as report.json, or writes nothing, then loads it. An expected
// error is matched by prefix because a parser position or a type name follows it; otherwise the
// loaded value and path are checked.
TEST(State, LoadsWhatItCanAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    // Expected raw LastSent. A 0 here also requires lastSent() to be empty, so a missing file and
    // an explicit zero both read as never sent.
    int64_t lastSent;                    // when loaded
    const char* error;                   // the start of the error text, or nullptr
  };
  // Refusal happens in layers. An empty or cut-off file fails in parsing with a position, and a
  // non-object fails on its type. A string, a fraction or a value past int64 fails the
  // whole-number check. 1766000000000 fits in int64 yet fails a separate range check.
  const Case cases[] = {
      {"missing", std::nullopt, 0, nullptr},
      {"written by us", R"({"last_sent":1766000000})", 1766000000, nullptr},
      {"other keys ignored", R"({"version": 2, "last_sent": 42, "x": [1]})", 42, nullptr},
      {"zero is never", R"({"last_sent":0})", 0, nullptr},
      {"empty", "", 0, "zeitpunkt des berichts auswerten: zeile 1, spalte 1: "},
      {"broken", R"({"last_sent":)", 0, "zeitpunkt des berichts auswerten: zeile 1, spalte "},
      {"not an object", "[1766000000]", 0,
       "zeitpunkt des berichts auswerten: erwartet ein json-objekt, gefunden array"},
      {"text", R"({"last_sent":"1766000000"})", 0,
       "zeitpunkt des berichts auswerten: last_sent ist keine ganze zahl"},
      {"fraction", R"({"last_sent":1.5})", 0, "zeitpunkt des berichts auswerten: last_sent ist keine ganze zahl"},
      {"beyond 64 bits", R"({"last_sent":18446744073709551615})", 0,
       "zeitpunkt des berichts auswerten: last_sent ist keine ganze zahl"},
      {"milliseconds by mistake, beyond the clock", R"({"last_sent":1766000000000})", 0,
       "zeitpunkt des berichts auswerten: last_sent liegt außerhalb des bereichs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto path = dir / "report.json";
    if (c.content) dir.Write("report.json", *c.content);
    auto loaded = loadState(path);
    if (c.error) {
      ASSERT_FALSE(loaded);
      EXPECT_THAT(loaded.error().Message(), StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(loaded->LastSent, c.lastSent);
    // LastSent is the stored integer and lastSent() the optional time, which is empty exactly when
    // the integer is 0.
    EXPECT_EQ(loaded->lastSent().has_value(), c.lastSent != 0);
    EXPECT_EQ(loaded->path, path);
  }
}

TEST(State, AFileThatCannotBeReadIsAnError) {
  testing::TempDir dir;
  // Making report.json a directory makes the read itself fail, so the error carries the read
  // prefix instead of the parse prefix.
  dir.Write("report.json/inside", "");  // a directory where the file should be
  auto loaded = loadState(dir / "report.json");
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().Message(), StartsWith("zeitpunkt des berichts lesen: "));
}

// The milliseconds are dropped, not rounded: 1766000000999 ms is stored as 1766000000, and the
// text has no spaces.
TEST(State, SavesCompactInWholeSecondsAndLoadsItBack) {
  testing::TempDir dir;
  State s;
  s.path = dir / "new" / "report.json";  // the directory is made
  s.setLastSent(base::Time(std::chrono::milliseconds(1766000000999)));
  ASSERT_TRUE(s.save());
  EXPECT_EQ(dir.Read("new/report.json"), R"({"last_sent":1766000000})");
  auto loaded = loadState(s.path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->lastSent(), base::Time(std::chrono::seconds(1766000000)));
}

TEST(State, SaveNamesTheStepThatFailed) {
  testing::TempDir dir;
  dir.Write("file", "");
  State s;
  s.LastSent = 1;
  s.path = dir / "file" / "report.json";  // its directory cannot be made
  // The same State is reused and only its path changes, so each of the two prefixes names a
  // different step of save().
  auto saved = s.save();
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Message(), StartsWith("verzeichnis für den bericht anlegen: "));

  s.path = "/proc/korvane-report.json";  // no temp file can be made beside it, not even by root
  saved = s.save();
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Message(), StartsWith("zeitpunkt des berichts schreiben: "));
}

}  // namespace
}  // namespace korvane::report
