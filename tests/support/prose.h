#pragma once
// The advice checks' reasons and actions, masked. Their wording is checked
// once, against the expected output of a whole -check run; other tests
// compare output with it masked, so that they state which findings come, in
// which groups and order, without restating the prose.
// Header-only.

#include <regex>
#include <string>

namespace korvane::testing {

// Each "  Warum:   <text>" and "  Was tun: <text>" line keeps its label and
// ends in "…" instead of its text (before a "\r\n" too).
inline std::string MaskProse(const std::string& text) {
  static const std::regex prose("(  Warum:   |  Was tun: )[^\r\n]*");
  return std::regex_replace(text, prose, "$1…");
}

}  // namespace korvane::testing
