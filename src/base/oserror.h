#pragma once
// OS error texts in the form the program prints them: lower-case English,
// independent of the locale ("permission denied"), and wrapped with the
// operation and path ("open /x: permission denied").

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::base {

// The description of an errno value, first letter lower-case; "errno N" for
// values the C library does not know.
std::string ErrnoText(int err);

// "<op> <path>: <ErrnoText(err)>".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace korvane::base
