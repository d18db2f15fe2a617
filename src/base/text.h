#pragma once
// Small helpers for texts read from people and programs.

#include <string_view>

namespace korvane::base {

// The text without the ASCII white space at both ends.
inline std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace korvane::base
