// Any bytes through the log quoting: the quoted text is one line with its
// quotes only at the ends, reading it back gives the input again, and text
// said to need no quoting holds nothing that would break a logged line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/quote.h"

namespace {

std::optional<uint32_t> hexValue(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else return std::nullopt;
  }
  return v;
}

void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The inside of a quoted text back to its bytes: \x is one byte, \u and \U
// a code point in UTF-8, the rest the usual single-letter escapes.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!quoted.empty()) {
    const char c = quoted.front();
    quoted.remove_prefix(1);
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (quoted.empty()) return std::nullopt;
    const char e = quoted.front();
    quoted.remove_prefix(1);
    size_t digits = 0;
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (quoted.size() < digits) return std::nullopt;
    const auto v = hexValue(quoted.substr(0, digits));
    quoted.remove_prefix(digits);
    if (!v) return std::nullopt;
    if (e == 'x') out.push_back(static_cast<char>(*v));
    else appendUTF8(out, *v);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = base::Quote(text);
  if (quoted.find('\n') != std::string::npos || quoted.find('\r') != std::string::npos) std::abort();
  const auto back = unquote(quoted);
  if (!back || *back != text) std::abort();

  std::string appended = "k=";
  base::AppendQuoted(appended, text);
  if (appended != "k=" + quoted) std::abort();

  if (!base::NeedsQuoting(text)) {
    if (text.empty()) std::abort();
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F || c == ' ' || c == '=' || c == '"') std::abort();
    }
  }
  return 0;
}
