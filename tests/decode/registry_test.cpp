// Building one node's set from a registry's two sections, for both registries
// alike: the guest rules and the advice checks. What only one registry's
// records hold (options, the set's own operations) is tested beside it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "advice/advice.h"
#include "rules/rules.h"
#include "support/sections.h"

namespace korvane::decode {
namespace {

// Which registry a case is about.
enum class Which { Rules, Advice };

// Used only to label SCOPED_TRACE output.
const char* RegistryName(Which registry) { return registry == Which::Rules ? "rules" : "advice"; }

// The set's modes, or Build's error.
base::Result<std::string> ModesOf(Which registry, std::string_view global, std::string_view node) {
  // Both branches pass their registry's Build to testing::BuildSections with the top-level and
  // node texts. An error is rewrapped with base::Fail so both branches return the same Result
  // type. The modes text pairs each name with its mode, separated by blanks, in registry order.
  if (registry == Which::Rules) {
    auto set = testing::BuildSections(rules::Build, global, node);
    if (!set) return base::Fail(set.error());
    return set->Modes();
  }
  auto set = testing::BuildSections(advice::Build, global, node);
  if (!set) return base::Fail(set.error());
  return set->Modes();
}

// The modes of a set built from two empty sections, so every record has its default mode. Among
// the rules only io_limits starts on; every advice check starts at report.
const char* const kRulesDefaults =
    "io_limits=enforce discard=off ssd=off iothread=off guest_agent=off startup=off net_rate=off";
const char* const kAdviceDefaults =
    "backup_coverage=report bandwidth_limits=report replication_rate=report zfs_health=report zfs_redundancy=report "
    "memory_overcommit=report";

// The defaults' modes text with the named records in other modes.
std::string Modes(Which registry, const std::map<std::string, std::string>& changed = {}) {
  // Each name's default mode is cut out of the defaults text; a name listed in changed takes that
  // mode instead.
  const auto& names = registry == Which::Rules ? rules::Names() : advice::Names();
  std::string defaults = registry == Which::Rules ? kRulesDefaults : kAdviceDefaults;
  std::string out;
  for (const auto& name : names) {
    // at is the index just past "name=". For discard, "discard=" starts at 18, after the 18
    // characters of "io_limits=enforce ", so at is 18 + 7 + 1 = 26.
    const size_t at = defaults.find(name + "=") + name.size() + 1;
    auto it = changed.find(name);
    // The mode runs to the next blank: for discard that blank is at 29, giving substr(26, 3),
    // "off". For the last name find returns npos, so substr takes the rest of the text.
    const std::string mode = it != changed.end() ? it->second : defaults.substr(at, defaults.find(' ', at) - at);
    // A blank goes before every pair except the first.
    out += (out.empty() ? "" : " ") + name + "=" + mode;
  }
  return out;
}

// Both helpers are checked against the same defaults text, so Modes reproduces it when nothing is
// changed.
TEST(Registry, NamesInRegistryOrderAndTheDefaults) {
  EXPECT_EQ(rules::Names(), (std::vector<std::string>{"io_limits", "discard", "ssd", "iothread", "guest_agent",
                                                      "startup", "net_rate"}));
  EXPECT_EQ(advice::Names(), (std::vector<std::string>{"backup_coverage", "bandwidth_limits", "replication_rate",
                                                       "zfs_health", "zfs_redundancy", "memory_overcommit"}));
  EXPECT_EQ(ModesOf(Which::Rules, "", ""), kRulesDefaults);
  EXPECT_EQ(ModesOf(Which::Advice, "", ""), kAdviceDefaults);
  EXPECT_EQ(Modes(Which::Rules), kRulesDefaults);
  EXPECT_EQ(Modes(Which::Advice), kAdviceDefaults);
}

// A node's entry wins per record over the top level. An empty entry, a null value, an empty mode
// key, or a mapping without mode counts as not given, so the top-level mode or the default stays.
// Advice enforce at the top level passes when the node switches it off, because the mode is
// checked on the merged record.
TEST(Registry, NodeSectionOverTheTopLevel) {
  using R = Which;
  struct Case {
    Which registry;
    const char* name;
    const char* global;
    const char* node;
    // Only the records whose mode differs from the default; Modes fills in the rest.
    std::map<std::string, std::string> modes;  // changed from the defaults
  };
  const Case cases[] = {
      {R::Rules, "node mode wins", "discard: enforce\n", "discard: report\n", {{"discard", "report"}}},
      {R::Advice, "node switches a check back on", "zfs_health: off\n", "zfs_health: report\n", {}},
      {R::Rules, "top level alone", "discard: enforce\nio_limits: off\n", "",
       {{"discard", "enforce"}, {"io_limits", "off"}}},
      {R::Advice, "top level alone", "zfs_health: off\nbandwidth_limits: off\n", "",
       {{"zfs_health", "off"}, {"bandwidth_limits", "off"}}},
      {R::Advice, "node alone", "", "memory_overcommit: {mode: off}\n", {{"memory_overcommit", "off"}}},
      {R::Rules, "mapping without mode keeps the default", "discard: {pools: [local-zfs]}\n", "", {}},
      {R::Rules, "mapping without mode keeps the top-level mode", "discard: enforce\n",
       "discard: {pools: [local-zfs]}\n", {{"discard", "enforce"}}},
      {R::Advice, "mapping without mode keeps the top-level mode", "backup_coverage: off\n",
       "backup_coverage: {ignore: [1]}\n", {{"backup_coverage", "off"}}},
      // A key without a value counts as not given.
      {R::Rules, "empty entry at the top level", "discard:\nio_limits: ~\n", "", {}},
      {R::Advice, "empty entry at the top level", "zfs_health:\nzfs_redundancy: ~\n", "", {}},
      {R::Rules, "empty entry under the node", "discard: enforce\n", "discard:\n", {{"discard", "enforce"}}},
      {R::Advice, "empty entry under the node", "zfs_health: off\n", "zfs_health:\n", {{"zfs_health", "off"}}},
      {R::Rules, "empty mode key keeps the top-level mode", "ssd: report\n", "ssd: {mode: }\n", {{"ssd", "report"}}},
      {R::Advice, "empty mode key keeps the top-level mode", "zfs_redundancy: off\n", "zfs_redundancy: {mode: }\n",
       {{"zfs_redundancy", "off"}}},
      {R::Rules, "quoted mode", "ssd: \"report\"\n", "", {{"ssd", "report"}}},
      {R::Advice, "enforce above is fine when the node switches off", "replication_rate: enforce\n",
       "replication_rate: off\n", {{"replication_rate", "off"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(RegistryName(c.registry)) + ": " + c.name);
    EXPECT_EQ(ModesOf(c.registry, c.global, c.node), Modes(c.registry, c.modes));
  }
}

// Settings each record accepts, with the modes they give.
TEST(Registry, AcceptsTheseSettings) {
  using R = Which;
  struct Case {
    Which registry;
    const char* yaml;
    std::map<std::string, std::string> modes;
  };
  // With mode off, startup needs no delay and even 500ms passes, and net_rate's rate -1 passes.
  // With an active mode, one guest kind with a delay is enough, and an empty vm or lxc stays
  // absent. max_percent accepts both 1 and 100, so the range includes its ends. ignore values are
  // checked neither for range nor for duplicates.
  const Case cases[] = {
      {R::Rules, "startup: {mode: off}\n", {}},                         // no delay needed when off
      {R::Rules, "startup: {mode: off, up: 500ms}\n", {}},              // nor a valid one
      {R::Rules, "startup: {mode: report, up: 0, lxc: {up: 1s}}\n", {{"startup", "report"}}},  // one kind suffices
      {R::Rules, "startup: {mode: enforce, up: 30s, vm: {up: 0}}\n", {{"startup", "enforce"}}},
      {R::Rules, "net_rate: {mode: off, rate: -1}\n", {}},
      {R::Rules, "net_rate: {mode: enforce, rate: 10, vm: {rate: 0}}\n", {{"net_rate", "enforce"}}},
      // Keys inside vm and lxc are not refused here.
      {R::Rules, "net_rate: {mode: enforce, lxc: {rate: 0.5, burst: 3}}\n", {{"net_rate", "enforce"}}},
      {R::Rules, "startup: {mode: enforce, vm: {up: 30s, order: 1}}\n", {{"startup", "enforce"}}},
      {R::Rules, "discard: {mode: enforce, pools: []}\n", {{"discard", "enforce"}}},
      {R::Rules, "guest_agent: {mode: enforce, fstrim_cloned_disks: yes}\n", {{"guest_agent", "enforce"}}},
      {R::Rules, "startup: {mode: enforce, up: 1s, vm:, lxc: ~}\n", {{"startup", "enforce"}}},  // empty records stay absent
      {R::Advice, "memory_overcommit: {max_percent: 1}\n", {}},
      {R::Advice, "memory_overcommit: {max_percent: 100}\n", {}},
      {R::Advice, "backup_coverage: {ignore: [100, 100, -1]}\n", {}},  // values are not tested
      {R::Advice, "backup_coverage: {mode: off, ignore: ~}\n", {{"backup_coverage", "off"}}},
      {R::Advice, "zfs_health: {}\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(RegistryName(c.registry)) + ": " + c.yaml);
    // Each text is the top-level section; the node section stays empty.
    EXPECT_EQ(ModesOf(c.registry, c.yaml, ""), Modes(c.registry, c.modes));
  }
}

// Messages name the section: "rules" or "nodes.<node>.rules" for rules, "advice" or "advice des
// nodes" for checks. When both sections hold an unknown name, the top-level one is reported. Names
// match case-sensitively. The first unknown option in document order is reported, so zz comes
// before aa.
TEST(Registry, RefusesWithTheseMessages) {
  using R = Which;
  struct Case {
    Which registry;
    const char* name;
    const char* global;
    const char* node;
    std::string message;
  };
  // The known names in registry order, as Names returns them.
  const std::string rules = "es gibt io_limits, discard, ssd, iothread, guest_agent, startup, net_rate";
  const std::string checks =
      "es gibt backup_coverage, bandwidth_limits, replication_rate, zfs_health, zfs_redundancy, memory_overcommit";
  const std::string badMode = "erlaubt sind off, report und enforce";
  // Advice checks take only off and report. Enforce is refused after merging and before
  // max_percent is range-checked.
  const std::string enforce = "empfehlungen ändern nichts, erlaubt sind off und report";
  // A list given as mode is reported as the empty name. Validate runs on the merged record: a
  // top-level up of 30s with a node's vm up of 100ms under enforce fails for the vm delay. A zero
  // delay counts as missing, and delays of 500ms or -5s are below the 1s minimum. max_percent is
  // range-checked even when the check is off.
  const Case cases[] = {
      // Names
      {R::Rules, "unknown rule under a node", "", "disk_limits: enforce\n",
       "nodes.<node>.rules: unbekannte regel \"disk_limits\", " + rules},
      {R::Rules, "unknown rule at the top", "discard: enforce\nDiscard: off\n", "",
       "rules: unbekannte regel \"Discard\", " + rules},
      {R::Rules, "top level first", "foo: off\n", "bar: off\n", "rules: unbekannte regel \"foo\", " + rules},
      {R::Advice, "unknown check at the top", "foo: off\n", "", "advice: unbekannte prüfung \"foo\", " + checks},
      {R::Advice, "unknown check under a node", "", "zfs_health: off\nZFS_health: off\n",
       "advice des nodes: unbekannte prüfung \"ZFS_health\", " + checks},
      {R::Advice, "top level first", "foo: off\n", "bar: off\n", "advice: unbekannte prüfung \"foo\", " + checks},
      // Options
      {R::Rules, "pool under discard", "", "discard: {mode: enforce, pool: [x]}\n",
       "regel discard: unbekannte option \"pool\""},
      {R::Rules, "pools under io_limits", "io_limits: {pools: [x]}\n", "", "regel io_limits: unbekannte option \"pools\""},
      {R::Rules, "up under net_rate", "net_rate: {rate: 1, up: 30s}\n", "", "regel net_rate: unbekannte option \"up\""},
      {R::Rules, "first unknown in document order", "ssd: {zz: 1, aa: 2}\n", "", "regel ssd: unbekannte option \"zz\""},
      {R::Advice, "option of another check", "backup_coverage: {max_percent: 90}\n", "",
       "prüfung backup_coverage: unbekannte option \"max_percent\""},
      {R::Advice, "option under a check without options", "", "bandwidth_limits: {mode: report, ignore: [1]}\n",
       "prüfung bandwidth_limits: unbekannte option \"ignore\""},
      {R::Advice, "first unknown in document order", "memory_overcommit: {zz: 1, aa: 2}\n", "",
       "prüfung memory_overcommit: unbekannte option \"zz\""},
      // Modes
      {R::Rules, "bad mode", "iothread: Enforce\n", "", "regel iothread: unbekannter modus \"Enforce\", " + badMode},
      {R::Rules, "bad mode in a mapping", "", "guest_agent: {mode: an}\n",
       "regel guest_agent: unbekannter modus \"an\", " + badMode},
      {R::Rules, "mode as a list", "discard: {mode: [enforce]}\n", "", "regel discard: unbekannter modus \"\", " + badMode},
      {R::Advice, "bad mode", "bandwidth_limits: an\n", "", "prüfung bandwidth_limits: unbekannter modus \"an\", " + badMode},
      {R::Advice, "enforce", "backup_coverage: enforce\n", "", "prüfung backup_coverage: " + enforce},
      {R::Advice, "enforce in a node mapping", "zfs_health: off\n", "zfs_health: {mode: enforce}\n",
       "prüfung zfs_health: " + enforce},
      {R::Advice, "enforce before the range", "memory_overcommit: {mode: enforce, max_percent: 0}\n", "",
       "prüfung memory_overcommit: " + enforce},
      // Each record's own Validate, on the merged record
      {R::Rules, "bare number as up", "startup: {mode: enforce, up: 30}\n", "",
       "regel startup: \"30\" ist keine zeitspanne, erwartet etwa \"30s\""},
      {R::Rules, "bad up under vm", "startup: {mode: enforce, up: 30s}\n", "startup: {vm: {up: bald}}\n",
       "regel startup: \"bald\" ist keine zeitspanne, erwartet etwa \"30s\""},
      {R::Rules, "startup without delay", "startup: enforce\n", "",
       "regel startup: up fehlt: ohne abstand für wenigstens eine gastart täte die regel nichts"},
      {R::Rules, "startup with zero delay", "startup: {mode: report, up: 0, vm: {up: 0}}\n", "",
       "regel startup: up fehlt: ohne abstand für wenigstens eine gastart täte die regel nichts"},
      {R::Rules, "delay below a second", "startup: {mode: enforce, up: 500ms}\n", "",
       "regel startup: up für qemu ist zu klein: der abstand muss mindestens 1s betragen"},
      {R::Rules, "negative delay", "startup: {mode: enforce, up: -5s}\n", "",
       "regel startup: up für qemu ist zu klein: der abstand muss mindestens 1s betragen"},
      {R::Rules, "lxc delay too small", "startup: {mode: enforce, up: 30s, lxc: {up: 999ms}}\n", "",
       "regel startup: up für lxc ist zu klein: der abstand muss mindestens 1s betragen"},
      {R::Rules, "validation sees the merged record", "startup: {up: 30s}\n",
       "startup: {mode: enforce, vm: {up: 100ms}}\n",
       "regel startup: up für qemu ist zu klein: der abstand muss mindestens 1s betragen"},
      {R::Rules, "net_rate without rate", "net_rate: enforce\n", "",
       "regel net_rate: rate fehlt: ohne begrenzung für wenigstens eine gastart täte die regel nichts"},
      {R::Rules, "negative rate", "net_rate: {mode: report, rate: -1}\n", "",
       "regel net_rate: rate für qemu darf nicht negativ sein"},
      {R::Rules, "negative lxc rate", "net_rate: {mode: enforce, rate: 10, lxc: {rate: -2}}\n", "",
       "regel net_rate: rate für lxc darf nicht negativ sein"},
      {R::Advice, "max_percent 0", "memory_overcommit: {max_percent: 0}\n", "",
       "prüfung memory_overcommit: max_percent muss zwischen 1 und 100 liegen, ist 0"},
      {R::Advice, "max_percent 101 under the node", "", "memory_overcommit: {max_percent: 101}\n",
       "prüfung memory_overcommit: max_percent muss zwischen 1 und 100 liegen, ist 101"},
      {R::Advice, "off does not excuse a bad max_percent", "memory_overcommit: {mode: off, max_percent: 0}\n", "",
       "prüfung memory_overcommit: max_percent muss zwischen 1 und 100 liegen, ist 0"},
      {R::Advice, "negative max_percent", "memory_overcommit: {max_percent: -5}\n", "",
       "prüfung memory_overcommit: max_percent muss zwischen 1 und 100 liegen, ist -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(RegistryName(c.registry)) + ": " + c.name);
    auto modes = ModesOf(c.registry, c.global, c.node);
    // The streamed value prints the modes text if Build unexpectedly succeeded.
    ASSERT_FALSE(modes.has_value()) << *modes;
    EXPECT_EQ(modes.error().Message(), c.message);
  }
}

// Each text is the top-level section itself, so columns count from the first character of its line
// and point at the bad value. In "discard: {mode: enforce, pools: local-zfs}", local-zfs begins at
// character 33. ignore needs a list of integers, and max_percent needs an integer, so 90.5 fails.
TEST(Registry, WrongValueTypesFailWithThePosition) {
  using R = Which;
  struct Case {
    Which registry;
    const char* yaml;
    const char* prefix;
  };
  const Case cases[] = {
      {R::Rules, "discard: {mode: enforce, pools: local-zfs}\n", "regel discard: zeile 1, spalte 33: "},
      {R::Rules, "net_rate: {mode: enforce, rate: schnell}\n", "regel net_rate: zeile 1, spalte 33: "},
      {R::Rules, "guest_agent: {fstrim_cloned_disks: vielleicht}\n", "regel guest_agent: zeile 1, spalte 36: "},
      {R::Rules, "startup: {mode: enforce, up: [30s]}\n", "regel startup: zeile 1, spalte 30: "},
      {R::Rules, "ssd: [enforce]\n", "regel ssd: zeile 1, spalte 6: "},
      {R::Advice, "backup_coverage: {ignore: 105}\n", "prüfung backup_coverage: zeile 1, spalte 27: "},
      {R::Advice, "backup_coverage: {ignore: [web]}\n", "prüfung backup_coverage: zeile 1, spalte 28: "},
      {R::Advice, "memory_overcommit: {max_percent: viel}\n", "prüfung memory_overcommit: zeile 1, spalte 34: "},
      {R::Advice, "memory_overcommit: {max_percent: 90.5}\n", "prüfung memory_overcommit: zeile 1, spalte 34: "},
      {R::Advice, "zfs_health: [report]\n", "prüfung zfs_health: zeile 1, spalte 13: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(RegistryName(c.registry)) + ": " + c.yaml);
    auto modes = ModesOf(c.registry, c.yaml, "");
    ASSERT_FALSE(modes.has_value()) << *modes;
    // Only the position prefix is compared, since the rest of the message depends on the expected
    // type.
    EXPECT_TRUE(modes.error().Message().starts_with(c.prefix)) << modes.error().Message();
  }
}

}  // namespace
}  // namespace korvane::decode
