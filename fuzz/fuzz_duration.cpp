// Arbitrary bytes into the duration parser: it must never crash, every error
// must carry the parser's prefix, and every accepted value must survive a
// trip through its text form unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = korvane::base::ParseDuration(text);
  if (!parsed) {
    if (!parsed.error().Message().starts_with("time: ")) std::abort();
    return 0;
  }
  const std::string formatted = korvane::base::FormatDuration(*parsed);
  const auto back = korvane::base::ParseDuration(formatted);
  if (!back || *back != *parsed) std::abort();
  if (korvane::base::FormatDuration(*back) != formatted) std::abort();
  return 0;
}
