// What a built check set holds: the checks' own options. How both registries
// build their sets is tested in tests/decode.

#include <gtest/gtest.h>

#include "advice/checks.h"
#include "helpers.h"

namespace korvane::advice {
namespace {

using namespace testing_helpers;

// dynamic_cast on a reference throws std::bad_cast when the check under that name has another
// type, which fails the test.
const detail::BackupCoverage& Backup(const Set& set) {
  return dynamic_cast<const detail::BackupCoverage&>(CheckOf(set, "backup_coverage"));
}
const detail::MemoryOvercommit& Memory(const Set& set) {
  return dynamic_cast<const detail::MemoryOvercommit&>(CheckOf(set, "memory_overcommit"));
}

TEST(Build, OptionDefaults) {
  // An empty configuration yields all six checks, with no ignore list and a limit of 85 percent.
  Set set = MustBuild("");
  ASSERT_EQ(set.Checks().size(), 6u);
  EXPECT_TRUE(Backup(set).Ignore.empty());
  EXPECT_EQ(Memory(set).MaxPercent, 85);
}

TEST(Build, NodeOptionsKeyByKey) {
  const char* const global =
      "backup_coverage: {mode: report, ignore: [105, 230]}\nmemory_overcommit: {max_percent: 90}\n";
  struct Case {
    const char* node;
    std::vector<int64_t> ignore;
    int64_t maxPercent;
    const char* backupMode;
  };
  // A node section replaces only the keys it names. "off" changes the mode and keeps the global
  // options, and "ignore: []" empties the list. "ignore: " without a value keeps the global list.
  const Case cases[] = {
      {"", {105, 230}, 90, "report"},
      {"backup_coverage: off\nmemory_overcommit: off\n", {105, 230}, 90, "off"},
      {"backup_coverage: {ignore: [7]}\n", {7}, 90, "report"},
      {"backup_coverage: {ignore: []}\n", {}, 90, "report"},
      {"backup_coverage: {ignore: , mode: off}\n", {105, 230}, 90, "off"},
      {"memory_overcommit: {max_percent: 100}\n", {105, 230}, 100, "report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    Set set = MustBuild(global, c.node);
    EXPECT_EQ(Backup(set).Ignore, c.ignore);
    EXPECT_EQ(Backup(set).Mode().Text(), c.backupMode);
    EXPECT_EQ(Memory(set).MaxPercent, c.maxPercent);
  }
}

// Two builds from one global section hold separate checks, so b's node ignore [2] leaves a's [1]
// untouched.
TEST(Set, EachBuildMakesNewChecks) {
  const Section global = ParseSection("backup_coverage: {ignore: [1]}\n");
  auto a = Build(global, {});
  auto b = Build(global, ParseSection("backup_coverage: {ignore: [2]}\n"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Backup(*a).Ignore, std::vector<int64_t>{1});
  EXPECT_EQ(Backup(*b).Ignore, std::vector<int64_t>{2});
}

}  // namespace
}  // namespace korvane::advice
