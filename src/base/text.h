#pragma once
// Small helpers for texts read from people and programs.

#include <string>
#include <string_view>

namespace korvane::base {

// The text without the ASCII white space at both ends.
inline std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The text fit to stand in a terminal line or a mail: each C0 control
// character except the tab, DEL, each C1 control character and each byte of
// an invalid UTF-8 sequence is replaced by U+FFFD. Names from the cluster pass
// through this before they reach -check's output or a message, so that none
// can move the cursor, end a line or end a mail's data.
std::string SafeText(std::string_view text);

// A C0 control other than tab, DEL or a C1 control: what cluster text and
// typed answers may not carry.
inline bool IsControlRune(char32_t rune) { return (rune < 0x20 && rune != '\t') || (rune >= 0x7F && rune <= 0x9F); }

}  // namespace korvane::base
