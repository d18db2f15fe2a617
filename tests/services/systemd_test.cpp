// Reading systemctl show: the three properties, timestamps with and without
// the at sign, and what breaks them; what a failed restart quotes of a
// systemctl (a script first in PATH) that writes without end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "services/systemd.h"
#include "support/temp_dir.h"

namespace korvane::services {
namespace {

// Seconds since the epoch as base::Time.
base::Time at(int64_t seconds) { return base::Time(std::chrono::seconds(seconds)); }

// Known needs LoadState=loaded, so not-found and masked are unknown even when ActiveState is
// failed. Failed and Active come from ActiveState alone. Since is only parsed for an active unit,
// so a broken stamp on a failed unit passes.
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

// An active unit needs a stamp. A missing key is read as "", so it fails with the same text as an
// empty value, and the whole parse fails.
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

// One leading @ or + is allowed, and a minus sign may follow @. Doubled prefixes, spaces, "+-" and
// fractions fail as not a whole number. Numbers beyond the accepted range, including too many
// digits, fail with the range text instead.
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

// A fake systemctl script is put first in PATH. The failure message keeps only the end of the
// output, at most kRestartOutputTail bytes. When the runner's cap kills the process, the quoted
// tail ends in 'x', because the reason was never written.
TEST(SystemctlRestart, FailureQuotesOnlyTheEndOfTheOutput) {
  struct Case {
    const char* name;
    std::string script;  // the body of systemctl
    std::string cause;   // the runner's words
    char last;           // the last byte quoted
  };
  const Case cases[] = {
      // Killed at the runner's cap of 64 MiB: the reason never came.
      {"100 MB on stdout", "head -c 100000000 /dev/zero | tr '\\0' x; echo 'Job failed.' >&2; exit 1",
       "ausgabe größer als 64 MiB, prozess beendet", 'x'},
      {"1 MB, then the reason", "head -c 1000000 /dev/zero | tr '\\0' x; echo; echo 'Job failed.' >&2; exit 1",
       "exit status 1", '.'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // owner_all makes the script executable, so it can run as systemctl.
    dir.Write("systemctl", "#!/bin/sh\n" + c.script + "\n", std::filesystem::perms::owner_all);
    // PATH is restored right after Restart and before any ASSERT, so a failing row does not leave
    // the fake first in PATH for later tests.
    const std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir.Path().string() + ":" + oldPath).c_str(), 1);
    auto restarted = Systemctl().Restart({}, "big.service");
    ::setenv("PATH", oldPath.c_str(), 1);

    ASSERT_FALSE(restarted);
    const std::string prefix = "systemctl restart big.service: " + c.cause + ": ";
    const std::string& message = restarted.error().Message();
    EXPECT_THAT(message, ::testing::StartsWith(prefix));
    // The quoted part is no longer than kRestartOutputTail and at most 16 bytes shorter.
    EXPECT_LE(message.size(), prefix.size() + kRestartOutputTail);
    EXPECT_GE(message.size(), prefix.size() + kRestartOutputTail - 16);
    // In the 1 MB case the output finishes, so the tail ends with the final byte of the reason
    // line.
    EXPECT_EQ(message.back(), c.last);
  }
}

}  // namespace
}  // namespace korvane::services
