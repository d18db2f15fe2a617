#include "base/statejson.h"

#include <gtest/gtest.h>

namespace korvane::base {
namespace {

TEST(StateJSONTest, FaultsSayWhereAndWhat) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "zeile 1, spalte 1: unerwartetes ende"},
      {"   ", "zeile 1, spalte 4: unerwartetes ende"},
      {"{\"last_end_time\": 12", "zeile 1, spalte 21: unerwartetes ende"},
      {"{\n  \"a\": 1,\n  x\n}", "zeile 3, spalte 3: unerwartetes zeichen \"x\""},
      {"{} {}", "zeile 1, spalte 4: unerwartetes zeichen \"{\""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseStateJSON(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.message) << c.text;
  }
  auto ok = ParseStateJSON(R"({"last_end_time":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["last_end_time"], 1);
}

}  // namespace
}  // namespace korvane::base
