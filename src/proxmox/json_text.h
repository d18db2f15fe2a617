#pragma once
// Small readings and writings of JSON text that need no parser: the content
// of a string literal, the number grammar, a string literal from a text, and
// a raw configuration value as the text the program works with.

#include <optional>
#include <string>
#include <string_view>

namespace korvane::proxmox {

// The content of a JSON string literal with escapes resolved ("" for null);
// nullopt when raw is neither. A lone surrogate becomes U+FFFD.
std::optional<std::string> JSONText(std::string_view raw);

// Whether raw is exactly one JSON number literal (no surrounding blanks).
bool IsJSONNumber(std::string_view raw);

// text as a JSON string literal: quotes, with '"', '\' and control
// characters escaped.
std::string QuoteJSON(std::string_view text);

// A raw value of a guest configuration as text: a JSON string's content, ""
// for null, and any other value (a number's literal as written, true, false,
// a list or an object) its JSON text unchanged.
std::string ConfigText(std::string_view raw);

}  // namespace korvane::proxmox
