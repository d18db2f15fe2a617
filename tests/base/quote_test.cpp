/*
 * Checks Quote, NeedsQuoting and DecodeRune against tables of inputs and expected results. Quote
 * wraps text in double quotes and escapes whatever would not read back, while printable non-ASCII
 * stays as it is. NeedsQuoting says whether that wrapping is required, and DecodeRune reports one
 * rune and how many bytes it took.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikePercentQ) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b=c", R"("a b=c")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Printable non-ASCII stays as it is.
      {"äöü ß — µ €", "\"äöü ß — µ €\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD written out is printable
      // Non-printable runes below U+10000 as \u, above as \U; C1 controls too.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u202e", R"("\u202e")"},
      {"\u3000", R"("\u3000")"},
      {"\ue000", R"("\ue000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ufffe", R"("\ufffe")"},
      {"\U0001FFFF", R"("\U0001ffff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U000F0000", R"("\U000f0000")"},
      // Bytes that are not UTF-8 come out one by one.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},               // cut-off sequence
      {"\xc3(", R"("\xc3(")"},               // bad continuation
      {"\xc0\x80", R"("\xc0\x80")"},         // overlong NUL
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"}, // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"}, // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

struct NeedsCase {
  std::string in;
  bool want;
};

// Quoting is needed when the text is empty or holds a space, '=', '"', a control byte, a
// non-printable rune or bytes that are not UTF-8. So "größe" stays bare, while "über — größe"
// needs quotes only for its spaces.
TEST(NeedsQuoting, OnlyWhenTheTextWouldNotReadBack) {
  const NeedsCase cases[] = {
      {"", true},
      {"abc", false},
      {"pve1/local-lvm:vm-101-disk-0", false},
      {"24h0m0s", false},
      {"1.5\u00b5s", false},
      {"[a,b]", false},
      {"a\\b", false},  // a lone backslash reads back fine
      {"über — größe", true},
      {"größe", false},
      {"—", false},
      {"a b", true},
      {"a=b", true},
      {"a\"b", true},
      {"a\nb", true},
      {"a\tb", true},
      {"\x7f", true},
      {"\xff", true},
      {"a\xc3", true},
      {"\u00a0", true},
      {"\u200b", true},
      {"\u0085", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsQuoting(c.in), c.want) << Quote(c.in);
}

TEST(DecodeRune, SizesAndRefusals) {
  EXPECT_EQ(DecodeRune("a").rune, U'a');
  EXPECT_EQ(DecodeRune("ä").size, 2u);
  EXPECT_EQ(DecodeRune("€").rune, U'€');
  EXPECT_EQ(DecodeRune("\U0010FFFF").size, 4u);
  // A sequence cut short is refused by taking just its first byte and reporting U+FFFD. A caller
  // can then escape that one byte and go on at the next.
  EXPECT_EQ(DecodeRune("\xe2\x82").size, 1u);
  EXPECT_EQ(DecodeRune("\xe2\x82").rune, U'\uFFFD');
}

}  // namespace
}  // namespace korvane::base
