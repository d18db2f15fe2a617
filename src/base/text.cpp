#include "base/text.h"

#include "base/quote.h"

namespace korvane::base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string SafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune decoded = DecodeRune(text);
    // A U+FFFD written out takes three bytes; one byte is a broken sequence.
    const bool invalid = decoded.rune == 0xFFFD && decoded.size == 1;
    if (invalid || IsControlRune(decoded.rune)) {
      out += kReplacement;
    } else {
      out += text.substr(0, decoded.size);
    }
    text.remove_prefix(decoded.size);
  }
  return out;
}

}  // namespace korvane::base
