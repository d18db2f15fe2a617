/*
 * Tests the text form of durations, which are a signed count of nanoseconds. ParseDuration must
 * read an optional sign and a run of number-and-unit pairs exactly to the nanosecond, and refuse
 * everything else with a "time: ..." message that quotes the input. FormatDuration writes the
 * largest-unit form. The read-back test ties it to ParseDuration over the whole 64-bit range.
 * ShortDuration's shorter text must read back to the same value as well.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

namespace korvane::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// kMax nanoseconds is 2562047h47m16.854775807s; kMin reaches one nanosecond further on the
// negative side.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct ParseCase {
  const char* text;
  Duration want;
};

// 9007199254740993ns is 2^53 + 1, which no double holds exactly, so it passes only if digits are
// summed as integers. kMin needs the magnitude 2^63, one more than any positive value can hold.
TEST(ParseDuration, AcceptsTheGrammar) {
  // A bare 0, signed or not, needs no unit. Either the integer or the fraction part may be left
  // out, but not both ("5.s", ".5s"). Units may come in any order, and a leading sign applies to
  // the whole sum: -2m3.4s = -(2m + 3.4s).
  const ParseCase cases[] = {
      {"0", Duration::zero()},
      {"+0", Duration::zero()},
      {"-0", Duration::zero()},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      {"0s", Duration::zero()},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"0.1s", milliseconds(100)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"12\u03bcs", microseconds(12)},  // greek mu
      {"1.5\u00b5s", nanoseconds(1500)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"168h", hours(168)},
      {"3h30m", hours(3) + minutes(30)},
      {"1h30m", minutes(90)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) +
                              microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"52763797000ns", nanoseconds(52763797000)},
      // Fractions of hours are exact to the nanosecond.
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"1.000000001s", nanoseconds(1000000001)},
      {"1.0000000019s", nanoseconds(1000000001)},  // below a nanosecond is cut
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      // The limits of a signed 64-bit nanosecond count.
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036854ms775us807ns", nanoseconds(kMax)},
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT stops at the first text that fails, naming it with the parser's message.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    // Compared as raw counts, so the unit types of the expected values do not matter.
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

struct ErrorCase {
  std::string text;
  const char* want;
};

// "\xff" "ff" is split so the hex escape ends after two digits; written as one literal, all four
// hex digits would form a single escape.
TEST(ParseDuration, RefusesWithClearTexts) {
  // Empty or sign-only text, a lone dot and a leading space are invalid. A number without a unit
  // is refused unless it is the bare 0, so "00" fails where "0" passes. The characters after a
  // number, spaces and newline included, form the unit, so " s", "S" and "s\n" are unknown. The
  // quoted input shows a newline as \n and bytes that are not UTF-8 as \x escapes.
  const ErrorCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"30", R"(time: missing unit in duration "30")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1\u00b5x", "time: unknown unit \"\u00b5x\" in duration \"1\u00b5x\""},
      {"1s\n", R"(time: unknown unit "s\n" in duration "1s\n")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      // Overflow of a signed 64-bit nanosecond count.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
      {"2562047h47m16.854775807s1ns", R"(time: invalid duration "2562047h47m16.854775807s1ns")"},
  };
  // Overflow is refused with the plain invalid-duration text, whether one part overflows or only
  // the running sum, as with kMax plus 1ns.
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // The stream after ASSERT_FALSE is evaluated only when the assertion fails, that is when got
    // holds a value, so the dereference happens only then.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

struct FormatCase {
  Duration d;
  const char* want;
};

TEST(FormatDuration, MatchesTheTextForm) {
  // Below one second the text uses a single unit with a fraction (ns, µs written with the micro
  // sign, ms). From one second on it uses hours, minutes and seconds, keeping the lower units even
  // at zero: 90 minutes is 1h30m0s. Trailing zeros of the seconds fraction are dropped.
  const FormatCase cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00b5s"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {milliseconds(3300), "3.3s"},
      {seconds(45), "45s"},
      {seconds(59), "59s"},
      {seconds(60), "1m0s"},
      {milliseconds(60500), "1m0.5s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {minutes(90), "1h30m0s"},
      {hours(24), "24h0m0s"},
      {hours(168), "168h0m0s"},
      {-(minutes(2) + seconds(3)), "-2m3s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  // Each failure message prints the raw count of the failing case.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Whatever the text form prints must read back as the same value, across
// the whole range and at the unit boundaries.
TEST(FormatDuration, ReadsBackUnchanged) {
  // The edges of each unit step are here: 999/1000 ns, 59999999999/60000000000 ns around a minute,
  // the same around an hour, and both ends of the range.
  std::vector<int64_t> values = {0, 1, -1, 999, 1000, 1001, 999999, 1000000, 999999999,
                                 1000000000, 59999999999, 60000000000, 3599999999999,
                                 3600000000000, kMax, kMin, kMax - 1, kMin + 1};
  // A fixed seed, so every run checks the same 40000 random values.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    auto v = static_cast<int64_t>(rng());
    values.push_back(v);
    // Shifts of 0 to 62 bits keep the sign and shrink the magnitude, so every unit size gets
    // drawn.
    values.push_back(v >> (i % 63));  // small magnitudes too
  }
  for (int64_t v : values) {
    const std::string text = FormatDuration(nanoseconds(v));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Message();
    ASSERT_EQ(back->count(), v) << text;
  }
}

// Only whole zero units at the end go; a zero in the middle and the units
// below a second stay, and the short text still reads back.
TEST(ShortDuration, DropsTrailingZeroUnits) {
  // Spans under a second keep the long form's fraction, as in 10m0.001s, and a negative span keeps
  // its sign, as in -2h.
  const std::pair<Duration, std::string> cases[] = {
      {hours(168), "168h"}, {hours(24), "24h"},      {minutes(90), "1h30m"}, {minutes(5), "5m"},
      {seconds(45), "45s"}, {seconds(0), "0s"},      {seconds(90), "1m30s"}, {milliseconds(500), "500ms"},
      {hours(1) + seconds(1), "1h0m1s"}, {-hours(2), "-2h"}, {minutes(10) + milliseconds(1), "10m0.001s"},
  };
  for (const auto& [span, text] : cases) {
    EXPECT_EQ(ShortDuration(span), text);
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Compared as Duration, so the parsed value must equal the span exactly.
    EXPECT_EQ(*back, span) << text;
  }
}

}  // namespace
}  // namespace korvane::base
