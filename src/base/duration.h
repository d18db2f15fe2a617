#pragma once
// Durations: signed 64-bit nanosecond counts, read from and written as texts
// such as "1h30m", "500ms" or "1.5µs".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::base {

using Duration = std::chrono::nanoseconds;

constexpr Duration Seconds(int64_t s) { return std::chrono::seconds(s); }

// Parses a sequence of decimal numbers (fractions allowed) each with a unit
// ns, us, µs (U+00B5 or U+03BC), ms, s, m or h, with an optional leading sign;
// "0" alone is zero. Errors: `time: invalid duration "x"`,
// `time: missing unit in duration "x"`, `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

// The text form: "1h30m0s", "45s", "500ms", "1.5µs", "0s", "-2m3s".
std::string FormatDuration(Duration d);

// The text form without the zero units at its end, as a person writes it:
// "168h", "1h30m", "5m", "1h0m30s", "45s", "500ms", "0s".
std::string ShortDuration(Duration d);

}  // namespace korvane::base
