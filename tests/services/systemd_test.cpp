// Reading systemctl show: the three properties, timestamps with and without
// the at sign, and what breaks them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "services/systemd.h"

namespace korvane::services {
namespace {

base::Time at(int64_t seconds) { return base::Time(std::chrono::seconds(seconds)); }

TEST(ParseStatus, Table) {
  struct Case {
    const char* name;
    std::string output;
    bool known, failed, active;
    base::Time since;
  };
  const Case cases[] = {
      {"running", "LoadState=loaded\nActiveState=active\nActiveEnterTimestamp=@60\n", true, false, true, at(60)},
      {"running, no at sign", "LoadState=loaded\nActiveState=active\nActiveEnterTimestamp=60\n", true, false, true,
       at(60)},
      {"failed: the timestamp is not looked at", "LoadState=loaded\nActiveState=failed\nActiveEnterTimestamp=kaputt\n",
       true, true, false, {}},
      {"not found", "LoadState=not-found\nActiveState=failed\nActiveEnterTimestamp=\n", false, true, false, {}},
      {"masked", "LoadState=masked\nActiveState=inactive\nActiveEnterTimestamp=\n", false, false, false, {}},
      {"activating is neither", "LoadState=loaded\nActiveState=activating\n", true, false, false, {}},
      {"lines trimmed, later keys win, lines without = skipped",
       "  LoadState=loaded  \r\nnoise\nActiveState=failed\nActiveState=active\n\tActiveEnterTimestamp=@1766000000\n",
       true, false, true, at(1766000000)},
      {"nothing at all", "", false, false, false, {}},
      {"a value is not trimmed after the split", "LoadState= loaded\nActiveState= active\n", false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = parseStatus(c.output);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->Known, c.known);
    EXPECT_EQ(st->Failed, c.failed);
    EXPECT_EQ(st->Active, c.active);
    EXPECT_EQ(st->Since, c.since);
  }
}

TEST(ParseStatus, ActiveWithoutAUsableTimestampIsAnErrorAndAnEmptyRecord) {
  const std::pair<std::string, std::string> cases[] = {
      {"ActiveEnterTimestamp=\n", "zeitstempel \"\" nicht lesbar: keine ganze zahl"},
      {"", "zeitstempel \"\" nicht lesbar: keine ganze zahl"},
      {"ActiveEnterTimestamp=@12a\n", "zeitstempel \"@12a\" nicht lesbar: keine ganze zahl"},
      {"ActiveEnterTimestamp=Thu 2026-12-17 01:00:00 UTC\n",
       "zeitstempel \"Thu 2026-12-17 01:00:00 UTC\" nicht lesbar: keine ganze zahl"},
  };
  for (const auto& [stamp, want] : cases) {
    auto st = parseStatus("LoadState=loaded\nActiveState=active\n" + stamp);
    ASSERT_FALSE(st) << stamp;
    EXPECT_EQ(st.error().Message(), want);
  }
}

TEST(ParseTimestamp, Table) {
  EXPECT_EQ(*parseTimestamp("@0"), at(0));
  EXPECT_EQ(*parseTimestamp("+60"), at(60));
  EXPECT_EQ(*parseTimestamp("@-60"), at(-60));
  EXPECT_EQ(*parseTimestamp("4102444800"), at(4102444800));
  const std::pair<std::string, std::string> refused[] = {
      {"@", "zeitstempel \"@\" nicht lesbar: keine ganze zahl"},
      {"@@60", "zeitstempel \"@@60\" nicht lesbar: keine ganze zahl"},
      {" 60", "zeitstempel \" 60\" nicht lesbar: keine ganze zahl"},
      {"+-60", "zeitstempel \"+-60\" nicht lesbar: keine ganze zahl"},
      {"6.5", "zeitstempel \"6.5\" nicht lesbar: keine ganze zahl"},
      {"99999999999999999999", "zeitstempel \"99999999999999999999\" nicht lesbar: zahl außerhalb des bereichs"},
      // Milliseconds by mistake, and seconds too far off to compare with the clock.
      {"-9000000000", "zeitstempel \"-9000000000\" nicht lesbar: zahl außerhalb des bereichs"},
      {"@1766000000000", "zeitstempel \"@1766000000000\" nicht lesbar: zahl außerhalb des bereichs"},
  };
  for (const auto& [text, want] : refused) {
    auto t = parseTimestamp(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().Message(), want);
  }
}

}  // namespace
}  // namespace korvane::services
