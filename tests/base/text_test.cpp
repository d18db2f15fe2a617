/*
 * Checks SafeText against a table of inputs. Printable text passes unchanged, including non-ASCII
 * characters and a tab. Control characters and every byte of malformed UTF-8 become U+FFFD. Each
 * expected output is also fed back in, to show that SafeText leaves its own output as it is.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::base {
namespace {

// The UTF-8 encoding of U+FFFD, the replacement character; each rejected character or byte turns
// into one copy of it.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(SafeText, ReplacesControlsAndBrokenUTF8) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text stays", "web01", "web01"},
      {"printable non-ASCII stays", "Gäste — µ € \U0001F600", "Gäste — µ € \U0001F600"},
      {"tab stays", "a\tb", "a\tb"},
      {"U+FFFD written out stays", kFFFD, kFFFD},
      {"line ends", "a\r.\r\nb", "a" + kFFFD + "." + kFFFD + kFFFD + "b"},
      {"NUL", std::string("a\0b", 3), "a" + kFFFD + "b"},
      {"ESC sequence", "\x1b]0;titel\x07", kFFFD + "]0;titel" + kFFFD},
      {"DEL", "a\x7f", "a" + kFFFD},
      {"C1 controls, first and last", "\u0080x\u009f", kFFFD + "x" + kFFFD},
      {"first code point past C1 stays", "\u00a0", "\u00a0"},
      {"stray continuation byte", "a\x80z", "a" + kFFFD + "z"},
      {"cut-off sequence at the end", "ab\xe2\x82", "ab" + kFFFD + kFFFD},
      {"overlong slash", "\xc0\xaf", kFFFD + kFFFD},
      {"surrogate", "\xed\xa0\x80", kFFFD + kFFFD + kFFFD},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"byte 0xFF", "\xff", kFFFD},
      {"empty", "", ""},
  };
  // The cut-off, overlong, surrogate and out-of-range cases show that replacement happens per
  // byte, not per sequence: the four bytes past U+10FFFF give four replacement characters, and CR
  // LF gives two.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeText(c.in), c.want);
    // What came out is safe already: a second pass changes nothing.
    EXPECT_EQ(SafeText(c.want), c.want);
  }
}

}  // namespace
}  // namespace korvane::base
