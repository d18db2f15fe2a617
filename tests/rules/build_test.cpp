// Building one node's rule set from the rules sections, and the set's operations.

#include <gtest/gtest.h>

#include "helpers.h"
#include "rules/records.h"

namespace korvane::rules {
namespace {

using namespace testing_helpers;

const char* const kDefaultModes =
    "io_limits=enforce discard=off ssd=off iothread=off guest_agent=off startup=off net_rate=off";

TEST(Build, DefaultsAndNames) {
  EXPECT_EQ(Names(), (std::vector<std::string>{"io_limits", "discard", "ssd", "iothread", "guest_agent", "startup",
                                               "net_rate"}));
  Set set = MustBuild("");
  EXPECT_EQ(set.Modes(), kDefaultModes);
  ASSERT_EQ(set.Rules().size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(set.Rules()[i]->Name(), Names()[i]);
  // The first five are for VMs only.
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_TRUE(set.Rules()[i]->AppliesTo(proxmox::kQemu));
    EXPECT_EQ(set.Rules()[i]->AppliesTo(proxmox::kLxc), i >= 5) << Names()[i];
  }
}

TEST(Build, NodeSectionOverridesTheTopLevel) {
  struct Case {
    const char* name;
    const char* global;
    const char* node;
    const char* modes;
  };
  const Case cases[] = {
      {"node mode wins", "discard: enforce\n", "discard: report\n",
       "io_limits=enforce discard=report ssd=off iothread=off guest_agent=off startup=off net_rate=off"},
      {"top level alone", "discard: enforce\nio_limits: off\n", "",
       "io_limits=off discard=enforce ssd=off iothread=off guest_agent=off startup=off net_rate=off"},
      {"mapping without mode keeps the default", "discard: {pools: [local-zfs]}\n", "", kDefaultModes},
      {"mapping without mode keeps the top-level mode", "discard: enforce\n", "discard: {pools: [local-zfs]}\n",
       "io_limits=enforce discard=enforce ssd=off iothread=off guest_agent=off startup=off net_rate=off"},
      {"empty mode key keeps the top-level mode", "ssd: report\n", "ssd: {mode: }\n",
       "io_limits=enforce discard=off ssd=report iothread=off guest_agent=off startup=off net_rate=off"},
      // A key without a value counts as not given.
      {"empty entry at the top level", "discard:\nio_limits: ~\n", "", kDefaultModes},
      {"empty entry under the node", "discard: enforce\n", "discard:\n",
       "io_limits=enforce discard=enforce ssd=off iothread=off guest_agent=off startup=off net_rate=off"},
      {"quoted mode", "ssd: \"report\"\n", "",
       "io_limits=enforce discard=off ssd=report iothread=off guest_agent=off startup=off net_rate=off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustBuild(c.global, c.node).Modes(), c.modes);
  }
}

TEST(Build, NodeOptionsMergeOverTheTopLevel) {
  Set set = MustBuild("startup: {mode: enforce, up: 30s}\ndiscard: {mode: enforce, pools: [local-zfs]}\n",
                      "startup: {vm: {up: 60s}}\ndiscard: {pools: [local-lvm]}\n");
  Plan vm = VMPlan({{"onboot", "1"}, {"scsi0", "local-zfs:a"}, {"scsi1", "local-lvm:b"}});
  Plan ct = CTPlan({{"onboot", "1"}});
  set.Apply(vm);
  set.Apply(ct);
  EXPECT_EQ(vm.Fields().at("startup"), "up=60");
  EXPECT_EQ(ct.Fields().at("startup"), "up=30");
  // A list replaces the list: only local-lvm gets discard.
  EXPECT_EQ(vm.Fields().at("scsi0"), "local-zfs:a,iops_rd=800");
  EXPECT_EQ(vm.Fields().at("scsi1"), "local-lvm:b,discard=on,mbps_rd=500,mbps_wr=400");
}

TEST(Build, RefusesWithTheseMessages) {
  struct Case {
    const char* name;
    const char* global;
    const char* node;
    std::string message;
  };
  const std::string list = "es gibt io_limits, discard, ssd, iothread, guest_agent, startup, net_rate";
  const Case cases[] = {
      {"unknown rule under a node", "", "disk_limits: enforce\n",
       "nodes.<node>.rules: unbekannte regel \"disk_limits\", " + list},
      {"unknown rule at the top", "discard: enforce\nDiscard: off\n", "", "rules: unbekannte regel \"Discard\", " + list},
      {"top level first", "foo: off\n", "bar: off\n", "rules: unbekannte regel \"foo\", " + list},
      {"pool under discard", "", "discard: {mode: enforce, pool: [x]}\n", "regel discard: unbekannte option \"pool\""},
      {"pools under io_limits", "io_limits: {pools: [x]}\n", "", "regel io_limits: unbekannte option \"pools\""},
      {"up under net_rate", "net_rate: {rate: 1, up: 30s}\n", "", "regel net_rate: unbekannte option \"up\""},
      {"first unknown in document order", "ssd: {zz: 1, aa: 2}\n", "", "regel ssd: unbekannte option \"zz\""},
      {"bad mode", "iothread: Enforce\n", "",
       "regel iothread: unbekannter modus \"Enforce\", erlaubt sind off, report und enforce"},
      {"bad mode in a mapping", "", "guest_agent: {mode: an}\n",
       "regel guest_agent: unbekannter modus \"an\", erlaubt sind off, report und enforce"},
      {"mode as a list", "discard: {mode: [enforce]}\n", "",
       "regel discard: unbekannter modus \"\", erlaubt sind off, report und enforce"},
      {"bare number as up", "startup: {mode: enforce, up: 30}\n", "",
       "regel startup: \"30\" ist keine zeitspanne, erwartet etwa \"30s\""},
      {"bad up under vm", "startup: {mode: enforce, up: 30s}\n", "startup: {vm: {up: bald}}\n",
       "regel startup: \"bald\" ist keine zeitspanne, erwartet etwa \"30s\""},
      {"startup without delay", "startup: enforce\n", "",
       "regel startup: up fehlt: ohne abstand für wenigstens eine gastart täte die regel nichts"},
      {"startup with zero delay", "startup: {mode: report, up: 0, vm: {up: 0}}\n", "",
       "regel startup: up fehlt: ohne abstand für wenigstens eine gastart täte die regel nichts"},
      {"delay below a second", "startup: {mode: enforce, up: 500ms}\n", "",
       "regel startup: up für qemu ist zu klein: der abstand muss mindestens 1s betragen"},
      {"negative delay", "startup: {mode: enforce, up: -5s}\n", "",
       "regel startup: up für qemu ist zu klein: der abstand muss mindestens 1s betragen"},
      {"lxc delay too small", "startup: {mode: enforce, up: 30s, lxc: {up: 999ms}}\n", "",
       "regel startup: up für lxc ist zu klein: der abstand muss mindestens 1s betragen"},
      {"check sees the merged record", "startup: {up: 30s}\n", "startup: {mode: enforce, vm: {up: 100ms}}\n",
       "regel startup: up für qemu ist zu klein: der abstand muss mindestens 1s betragen"},
      {"net_rate without rate", "net_rate: enforce\n", "",
       "regel net_rate: rate fehlt: ohne begrenzung für wenigstens eine gastart täte die regel nichts"},
      {"negative rate", "net_rate: {mode: report, rate: -1}\n", "",
       "regel net_rate: rate für qemu darf nicht negativ sein"},
      {"negative lxc rate", "net_rate: {mode: enforce, rate: 10, lxc: {rate: -2}}\n", "",
       "regel net_rate: rate für lxc darf nicht negativ sein"},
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
      {"discard: {mode: enforce, pools: local-zfs}\n", "regel discard: zeile 1, spalte 33: "},
      {"net_rate: {mode: enforce, rate: schnell}\n", "regel net_rate: zeile 1, spalte 33: "},
      {"guest_agent: {fstrim_cloned_disks: vielleicht}\n", "regel guest_agent: zeile 1, spalte 36: "},
      {"startup: {mode: enforce, up: [30s]}\n", "regel startup: zeile 1, spalte 30: "},
      {"ssd: [enforce]\n", "regel ssd: zeile 1, spalte 6: "},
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
      "startup: {mode: off}\n",                          // no delay needed when off
      "startup: {mode: off, up: 500ms}\n",               // nor a valid one
      "startup: {mode: report, up: 0, lxc: {up: 1s}}\n",  // 0 means no delay; one kind suffices
      "startup: {mode: enforce, up: 30s, vm: {up: 0}}\n",
      "net_rate: {mode: off, rate: -1}\n",
      "net_rate: {mode: enforce, rate: 10, vm: {rate: 0}}\n",
      "net_rate: {mode: enforce, lxc: {rate: 0.5, burst: 3}}\n",  // keys inside lxc are not checked
      "startup: {mode: enforce, vm: {up: 30s, order: 1}}\n",
      "discard: {mode: enforce, pools: []}\n",
      "guest_agent: {mode: enforce, fstrim_cloned_disks: yes}\n",
      "startup: {mode: enforce, up: 1s, vm:, lxc: ~}\n",  // empty records stay absent
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    auto set = BuildFrom(yaml);
    EXPECT_TRUE(set.has_value()) << set.error().Message();
  }
}

TEST(Set, ReportOnlyTurnsEnforceIntoReport) {
  Set set = MustBuild("discard: enforce\nssd: report\nguest_agent: enforce\n");
  Set& same = set.ReportOnly();
  EXPECT_EQ(&same, &set);
  EXPECT_EQ(set.Modes(),
            "io_limits=report discard=report ssd=report iothread=off guest_agent=report startup=off net_rate=off");
  Plan plan = VMPlan({{"scsi0", "local-lvm:vm-100-disk-0"}});
  set.Apply(plan);
  EXPECT_TRUE(plan.Fields().empty());
  EXPECT_EQ(plan.Notes().size(), 4u);
  for (const auto& n : plan.Notes()) EXPECT_EQ(n.Status, NoteStatus::Reported);
}

TEST(Set, EachBuildMakesNewRecords) {
  const Section global = ParseSection("discard: enforce\n");
  auto a = Build(global, {});
  auto b = Build(global, ParseSection("ssd: report\n"));
  ASSERT_TRUE(a && b);
  a->ReportOnly();
  EXPECT_EQ(b->Modes(),
            "io_limits=enforce discard=enforce ssd=report iothread=off guest_agent=off startup=off net_rate=off");
}

TEST(Set, OneSetServesManyPlans) {
  Set set = MustBuild("net_rate: {mode: enforce, rate: 12.5}\nguest_agent: enforce\n");
  for (int i = 0; i < 3; ++i) {
    Plan plan = VMPlan({{"net0", "virtio=AA"}, {"scsi0", "local-lvm:x"}});
    set.Apply(plan);
    EXPECT_EQ(plan.Fields(), (proxmox::ConfigMap{{"agent", "1"},
                                                 {"net0", "virtio=AA,rate=12.5"},
                                                 {"scsi0", "local-lvm:x,mbps_rd=500,mbps_wr=400"}}));
  }
}

}  // namespace
}  // namespace korvane::rules
