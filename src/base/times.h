#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace korvane::base {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// Whether a count of Unix seconds makes a Time that can be compared with
// the clock: within half the clock's range (about ±146 years around 1970),
// so that the difference of two such times never overflows its nanoseconds.
constexpr bool FitsUnixSeconds(int64_t seconds) {
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() / 2;
  return seconds <= kLimit && seconds >= -kLimit;
}

// Local time as RFC 3339 with exactly three fractional digits and the zone
// offset, "Z" at offset 0: 2026-12-14T09:05:03.042+01:00.
std::string RFC3339Millis(Time t);

// Local time in RFC 1123 form with a numeric zone: Mon, 14 Dec 2026 09:05:03 +0100.
std::string RFC1123Z(Time t);

// The final failure line's stamp: local "2026/12/14 09:05:03".
std::string LogStamp(Time t);

}  // namespace korvane::base
