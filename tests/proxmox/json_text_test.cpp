// JSON text helpers that need no parser.

#include "proxmox/json_text.h"

#include <gtest/gtest.h>

namespace korvane::proxmox {
namespace {

// JSONText gives the decoded text of a JSON string and an empty string for null. It gives nullopt
// for a number, an unescaped inner quote, a cut-off escape, a lone quote and an unknown escape.
TEST(JSONTextTest, StringsNullAndTheRest) {
  EXPECT_EQ(JSONText(R"("a\/b")"), "a/b");
  EXPECT_EQ(JSONText("null"), "");
  EXPECT_EQ(JSONText(R"("")"), "");
  EXPECT_EQ(JSONText("5"), std::nullopt);
  EXPECT_EQ(JSONText(R"("a"b")"), std::nullopt);
  EXPECT_EQ(JSONText(R"("a\)"), std::nullopt);
  EXPECT_EQ(JSONText("\""), std::nullopt);
  EXPECT_EQ(JSONText(R"("\x")"), std::nullopt);
  EXPECT_EQ(QuoteJSON("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
  EXPECT_EQ(JSONText(QuoteJSON("a\"b\\c\n\x01 ä")), "a\"b\\c\n\x01 ä");
  // Plain runs between escapes are kept whole.
  EXPECT_EQ(JSONText(R"("ab\ncd\u00e9ef\"")"), "ab\ncd\xc3\xa9" "ef\"");
}

// The accepted and rejected lists pin down the grammar. A leading zero before more digits, a bare
// sign or dot, an exponent without digits, a plus sign, hex and surrounding blanks all fail, while
// the 30-digit integer shows there is no length limit.
TEST(IsJSONNumberTest, Grammar) {
  for (const char* yes : {"0", "-0", "10", "1.5", "1e3", "1E+3", "-2.5e-10", "123456789012345678901234567890"}) {
    EXPECT_TRUE(IsJSONNumber(yes)) << yes;
  }
  for (const char* no : {"", "-", "01", "1.", ".5", "+1", "1e", "1e+", "0x10", " 1", "1 ", "NaN", "1.5.2"}) {
    EXPECT_FALSE(IsJSONNumber(no)) << no;
  }
}

}  // namespace
}  // namespace korvane::proxmox
