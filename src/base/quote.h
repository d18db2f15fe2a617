#pragma once
#include <string>
#include <string_view>

namespace korvane::base {

// Double-quoted text with backslash escapes for quotes, backslashes, control
// and non-printable characters and invalid UTF-8 bytes; printable UTF-8 stays.
std::string Quote(std::string_view text);

// Quote(text) appended to out, without a string of its own.
void AppendQuoted(std::string& out, std::string_view text);

// True when a logged key or value must be quoted: empty, or holding a blank,
// '=', '"' or a character that is not printable.
bool NeedsQuoting(std::string_view text);

// Whether a code point counts as printable: letters, marks, numbers,
// punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t r);

// One UTF-8 sequence from the front of text. An invalid or cut-off sequence
// (overlong forms and surrogates included) yields {U+FFFD, 1}.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view text);

}  // namespace korvane::base
