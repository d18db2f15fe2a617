/*
 * Checks the three timestamp formatters against fixed instants under several POSIX TZ rule
 * strings. The zones cover daylight saving in both seasons, UTC, and offsets of half and three
 * quarters of an hour. The fixture saves TZ before each test and, afterwards, restores or unsets
 * it and calls tzset so the C library rereads the zone. Inside a test, zone() switches TZ the same
 * way. A last test shows that fractions below a millisecond are cut off.
 */
#include "base/times.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvane::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sets TZ for one test and restores it afterwards. POSIX rule strings need
// no zone database.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied, because the storage getenv points into may be changed by the setenv calls that
    // follow.
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

  // Empty when TZ was unset, so TearDown unsets it rather than leaving it set to some value.
  std::optional<std::string> saved_;
};

// Whole Unix seconds plus a millisecond offset that may be negative: at(0, -500) is half a second
// before the epoch.
Time at(int64_t unixSeconds, int64_t millis = 0) {
  return Time(seconds(unixSeconds)) + milliseconds(millis);
}

constexpr int64_t kWinter = 1797235503;  // 2026-12-14 08:05:03 UTC, a Monday
constexpr int64_t kSummer = 1782900000;  // 2026-07-01 10:00:00 UTC, a Wednesday

struct StampCase {
  const char* tz;
  Time t;
  const char* rfc3339;
  const char* rfc1123;
  const char* log;
};

TEST_F(ZoneTest, FormatsInLocalTime) {
  // Each case gives RFC 3339 with milliseconds and a colon in the offset (Z for UTC), RFC 1123
  // with a weekday and a numeric zone without colon, and the log stamp with no zone at all.
  const StampCase cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(kWinter, 42), "2026-12-14T09:05:03.042+01:00",
       "Mon, 14 Dec 2026 09:05:03 +0100", "2026/12/14 09:05:03"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(kSummer), "2026-07-01T12:00:00.000+02:00",
       "Wed, 01 Jul 2026 12:00:00 +0200", "2026/07/01 12:00:00"},
      {"UTC0", at(kWinter, 42), "2026-12-14T08:05:03.042Z", "Mon, 14 Dec 2026 08:05:03 +0000",
       "2026/12/14 08:05:03"},
      {"<-0330>3:30", at(kWinter, 999), "2026-12-14T04:35:03.999-03:30",
       "Mon, 14 Dec 2026 04:35:03 -0330", "2026/12/14 04:35:03"},
      {"<+0545>-5:45", at(kSummer, 5), "2026-07-01T15:45:00.005+05:45",
       "Wed, 01 Jul 2026 15:45:00 +0545", "2026/07/01 15:45:00"},
      // Before 1970 the fraction still counts forward from the whole second.
      {"UTC0", at(0, -500), "1969-12-31T23:59:59.500Z", "Wed, 31 Dec 1969 23:59:59 +0000",
       "1969/12/31 23:59:59"},
  };
  for (const auto& c : cases) {
    zone(c.tz);
    EXPECT_EQ(RFC3339Millis(c.t), c.rfc3339) << c.tz;
    EXPECT_EQ(RFC1123Z(c.t), c.rfc1123) << c.tz;
    EXPECT_EQ(LogStamp(c.t), c.log) << c.tz;
  }
}

TEST_F(ZoneTest, MillisecondsAreCutNotRounded) {
  zone("UTC0");
  // 999,999,999 ns past the whole second prints .999; it is not rounded up into the next second.
  EXPECT_EQ(RFC3339Millis(at(kWinter) + std::chrono::nanoseconds(999'999'999)),
            "2026-12-14T08:05:03.999Z");
}

}  // namespace
}  // namespace korvane::base
