// Building one node's check set from the advice sections, and its modes.

#include <gtest/gtest.h>

#include "advice/checks.h"
#include "helpers.h"

namespace korvane::advice {
namespace {

using namespace testing_helpers;

const char* const kDefaultModes =
    "backup_coverage=report bandwidth_limits=report replication_rate=report zfs_health=report zfs_redundancy=report "
    "memory_overcommit=report";

const detail::BackupCoverage& Backup(const Set& set) {
  return dynamic_cast<const detail::BackupCoverage&>(CheckOf(set, "backup_coverage"));
}
const detail::MemoryOvercommit& Memory(const Set& set) {
  return dynamic_cast<const detail::MemoryOvercommit&>(CheckOf(set, "memory_overcommit"));
}

TEST(Build, EmptySectionsGiveAllSixInReport) {
  EXPECT_EQ(Names(), (std::vector<std::string>{"backup_coverage", "bandwidth_limits", "replication_rate",
                                               "zfs_health", "zfs_redundancy", "memory_overcommit"}));
  Set set = MustBuild("");
  EXPECT_EQ(set.Modes(), kDefaultModes);
  ASSERT_EQ(set.Checks().size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(set.Checks()[i]->Name(), Names()[i]);
  EXPECT_TRUE(Backup(set).Ignore.empty());
  EXPECT_EQ(Memory(set).MaxPercent, 85);
}

TEST(Build, NodeModeOverTheTopLevel) {
  struct Case {
    const char* name;
    const char* global;
    const char* node;
    const char* modes;
  };
  const Case cases[] = {
      {"node switches a check back on", "zfs_health: off\n", "zfs_health: report\n", kDefaultModes},
      {"top level alone", "zfs_health: off\nbandwidth_limits: off\n", "",
       "backup_coverage=report bandwidth_limits=off replication_rate=report zfs_health=off zfs_redundancy=report "
       "memory_overcommit=report"},
      {"node alone", "", "memory_overcommit: {mode: off}\n",
       "backup_coverage=report bandwidth_limits=report replication_rate=report zfs_health=report "
       "zfs_redundancy=report memory_overcommit=off"},
      {"mapping without mode keeps the top-level mode", "backup_coverage: off\n", "backup_coverage: {ignore: [1]}\n",
       "backup_coverage=off bandwidth_limits=report replication_rate=report zfs_health=report zfs_redundancy=report "
       "memory_overcommit=report"},
      // A key without a value counts as not given.
      {"empty entry at the top level", "zfs_health:\nzfs_redundancy: ~\n", "", kDefaultModes},
      {"empty entry under the node", "zfs_health: off\n", "zfs_health:\n",
       "backup_coverage=report bandwidth_limits=report replication_rate=report zfs_health=off zfs_redundancy=report "
       "memory_overcommit=report"},
      {"empty mode key", "zfs_redundancy: off\n", "zfs_redundancy: {mode: }\n",
       "backup_coverage=report bandwidth_limits=report replication_rate=report zfs_health=report zfs_redundancy=off "
       "memory_overcommit=report"},
      {"enforce above is fine when the node switches off", "replication_rate: enforce\n", "replication_rate: off\n",
       "backup_coverage=report bandwidth_limits=report replication_rate=off zfs_health=report zfs_redundancy=report "
       "memory_overcommit=report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustBuild(c.global, c.node).Modes(), c.modes);
  }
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

TEST(Build, RefusesWithTheseMessages) {
  struct Case {
    const char* name;
    const char* global;
    const char* node;
    std::string message;
  };
  const std::string list =
      "es gibt backup_coverage, bandwidth_limits, replication_rate, zfs_health, zfs_redundancy, memory_overcommit";
  const std::string enforce = "empfehlungen ändern nichts, erlaubt sind off und report";
  const Case cases[] = {
      {"unknown check at the top", "foo: off\n", "", "advice: unbekannte prüfung \"foo\", " + list},
      {"unknown check under a node", "", "zfs_health: off\nZFS_health: off\n",
       "advice des nodes: unbekannte prüfung \"ZFS_health\", " + list},
      {"top level first", "foo: off\n", "bar: off\n", "advice: unbekannte prüfung \"foo\", " + list},
      {"option of another check", "backup_coverage: {max_percent: 90}\n", "",
       "prüfung backup_coverage: unbekannte option \"max_percent\""},
      {"option under a check without options", "", "zfs_health: {mode: report, ignore: [1]}\n",
       "prüfung zfs_health: unbekannte option \"ignore\""},
      {"first unknown in document order", "memory_overcommit: {zz: 1, aa: 2}\n", "",
       "prüfung memory_overcommit: unbekannte option \"zz\""},
      {"enforce", "backup_coverage: enforce\n", "", "prüfung backup_coverage: " + enforce},
      {"enforce in a node mapping", "zfs_health: off\n", "zfs_health: {mode: enforce}\n",
       "prüfung zfs_health: " + enforce},
      {"enforce before the range", "memory_overcommit: {mode: enforce, max_percent: 0}\n", "",
       "prüfung memory_overcommit: " + enforce},
      {"bad mode", "bandwidth_limits: an\n", "",
       "prüfung bandwidth_limits: unbekannter modus \"an\", erlaubt sind off, report und enforce"},
      {"max_percent 0", "memory_overcommit: {max_percent: 0}\n", "",
       "prüfung memory_overcommit: max_percent muss zwischen 1 und 100 liegen, ist 0"},
      {"max_percent 101 under the node", "", "memory_overcommit: {max_percent: 101}\n",
       "prüfung memory_overcommit: max_percent muss zwischen 1 und 100 liegen, ist 101"},
      {"off does not excuse a bad max_percent", "memory_overcommit: {mode: off, max_percent: 0}\n", "",
       "prüfung memory_overcommit: max_percent muss zwischen 1 und 100 liegen, ist 0"},
      {"negative max_percent", "memory_overcommit: {max_percent: -5}\n", "",
       "prüfung memory_overcommit: max_percent muss zwischen 1 und 100 liegen, ist -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = BuildFrom(c.global, c.node);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().Message(), c.message);
  }
}

TEST(Build, WrongValueTypesFailWithThePosition) {
  const std::pair<const char*, const char*> cases[] = {
      {"backup_coverage: {ignore: 105}\n", "prüfung backup_coverage: zeile 1, spalte 27: "},
      {"backup_coverage: {ignore: [web]}\n", "prüfung backup_coverage: zeile 1, spalte 28: "},
      {"memory_overcommit: {max_percent: viel}\n", "prüfung memory_overcommit: zeile 1, spalte 34: "},
      {"memory_overcommit: {max_percent: 90.5}\n", "prüfung memory_overcommit: zeile 1, spalte 34: "},
      {"zfs_health: [report]\n", "prüfung zfs_health: zeile 1, spalte 13: "},
  };
  for (const auto& [yaml, prefix] : cases) {
    SCOPED_TRACE(yaml);
    auto set = BuildFrom(yaml);
    ASSERT_FALSE(set.has_value());
    EXPECT_TRUE(set.error().Message().starts_with(prefix)) << set.error().Message();
  }
}

TEST(Build, AcceptsTheseSettings) {
  const char* const cases[] = {
      "memory_overcommit: {max_percent: 1}\n",
      "memory_overcommit: {max_percent: 100}\n",
      "backup_coverage: {ignore: [100, 100, -1]}\n",  // values are not tested
      "backup_coverage: {mode: off, ignore: ~}\n",
      "zfs_health: {}\n",
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    auto set = BuildFrom(yaml);
    EXPECT_TRUE(set.has_value()) << set.error().Message();
  }
}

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
