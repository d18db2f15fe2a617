#pragma once
// The ranges whole numbers in state files keep, given to a record's Fields
// (base/statejson.h): no count and no time in them is negative.

#include <cstdint>

#include "base/times.h"

namespace korvane::base {

constexpr bool NotNegative(int64_t n) { return n >= 0; }

// Unix seconds from 1970 on that can be compared with the clock.
constexpr bool UnixSecondsSince1970(int64_t seconds) { return seconds >= 0 && FitsUnixSeconds(seconds); }

}  // namespace korvane::base
