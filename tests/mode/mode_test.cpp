/*
 * Checks that each Mode constant has one fixed text and that Set turns that text back into an
 * equal value. Equality follows the text. Set refuses every other spelling with a fixed message
 * and keeps the old value.
 */
#include "mode/mode.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::mode {
namespace {

TEST(ModeTest, EachValueHasItsTextAndReadsBackFromIt) {
  struct Case {
    Mode mode;
    std::string text;
    bool off, enforce;
  };
  const Case cases[] = {
      {Mode(), "", false, false},  // not yet decoded
      {Mode::Off(), "off", true, false},
      {Mode::Report(), "report", false, false},
      {Mode::Enforce(), "enforce", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.mode.Text(), c.text);
    EXPECT_EQ(c.mode.IsOff(), c.off);
    EXPECT_EQ(c.mode.IsEnforce(), c.enforce);
    // Every pair of cases, including a case paired with itself, must compare equal exactly when
    // their texts match.
    for (const auto& other : cases) EXPECT_EQ(c.mode == other.mode, c.text == other.text) << other.text;
    if (c.text.empty()) continue;
    Mode read;
    ASSERT_TRUE(read.Set(c.text));
    EXPECT_EQ(read, c.mode);
  }
}

TEST(ModeTest, SetRefusesOtherTextsAndKeepsTheValue) {
  for (const char* text : {"", "Enforce", "OFF", " report", "off ", "on", "enforced"}) {
    SCOPED_TRACE(text);
    Mode m = Mode::Report();
    auto s = m.Set(text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "unbekannter modus \"" + std::string(text) + "\", erlaubt sind off, report und enforce");
    EXPECT_EQ(m, Mode::Report());
  }
}

}  // namespace
}  // namespace korvane::mode
