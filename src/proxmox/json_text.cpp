/*
 * Reads and writes JSON text without a parser. JSONText turns a string literal (or null) into its
 * content, copying plain runs in one piece and handing each backslash to unescape, which builds
 * code points with hex4 and encodes them with appendUTF8. IsJSONNumber checks the number grammar
 * byte by byte. QuoteJSON escapes a text back into a literal. ConfigText takes JSONText's result
 * and otherwise keeps the raw text.
 */
#include "proxmox/json_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace korvane::proxmox {

namespace {

// Picks 1 to 4 bytes by range; U+00E9 gives 0xC3 0xA9. Callers pass at most 0x10FFFF and no
// surrogate.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Needs all four digits present, either letter case; "00e9" gives 233.
bool hex4(std::string_view s, size_t at, uint32_t& out) {
  if (at + 4 > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    out = out * 16 + d;
  }
  return true;
}

// Resolves the escape that starts at body[i] (a backslash) into out; i ends
// on its last byte. False for an escape JSON does not know.
bool unescape(std::string_view body, size_t& i, std::string& out) {
  if (++i >= body.size()) return false;
  switch (body[i]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  uint32_t cp;
  if (!hex4(body, i + 1, cp)) return false;
  i += 4;
  if (cp >= 0xD800 && cp < 0xDC00) {
    // A high surrogate needs its low half; alone it becomes U+FFFD.
    uint32_t low;
    if (i + 2 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u' && hex4(body, i + 3, low) &&
        low >= 0xDC00 && low < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low half's six bytes, leaving i on its last hex digit.
      i += 6;
    } else {
      // The bytes after a lone high half are not consumed; the caller's loop still checks them.
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp < 0xE000) {
    cp = 0xFFFD;
  }
  appendUTF8(out, cp);
  return true;
}

}  // namespace

std::optional<std::string> JSONText(std::string_view raw) {
  // null is the empty text, so callers cannot tell it from "".
  if (raw == "null") return std::string();
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  std::string_view body = raw.substr(1, raw.size() - 2);
  std::string out;
  out.reserve(body.size());
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // An unescaped quote or raw control byte inside the literal makes it invalid.
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') continue;
    out.append(body, plain, i - plain);
    if (!unescape(body, i, out)) return std::nullopt;
    // The next plain run starts after the escape's last byte, which unescape left in i.
    plain = i + 1;
  }
  out.append(body, plain);
  return out;
}

bool IsJSONNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digit = [&](size_t at) { return at < n && s[at] >= '0' && s[at] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero takes no more digits: for "01" i stops at 1 and the final check fails.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

std::string QuoteJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string ConfigText(std::string_view raw) {
  // A value that is no valid string literal, even a malformed one, stays as written.
  if (auto text = JSONText(raw)) return std::move(*text);
  return std::string(raw);
}

}  // namespace korvane::proxmox
