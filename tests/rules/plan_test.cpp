/*
 * Tests the plan that rules fill for one guest. NewPlan takes node, kind, VMID, the config and a
 * storage-to-profile lookup, picks out the disks in byte order and caches profiles per storage.
 * Rules change the plan through SetValue, SetProperty and AddDiskOptions. In enforce mode a change
 * is written and noted, in report mode it is only noted, and a key or property that is already
 * present stops both. Value reads the config together with written values, while disk changes stay
 * in the disks and show only as whole lines in Fields. Original and Writers give each value as
 * first read and the enforcing rules in order.
 */
#include "rules/plan.h"

#include <gtest/gtest.h>

#include "helpers.h"
#include "rules/records.h"

namespace korvane::rules {
namespace {

using namespace testing_helpers;

// A rule in a chosen mode to hand to the plan's writing operations.
template <class R>
R InMode(mode::Mode m) {
  // A default-constructed rule carrying only a mode; its type alone decides the rule name in
  // notes, such as guest_agent or startup.
  R rule;
  rule.RuleMode = std::move(m);
  return rule;
}

std::vector<std::string> DiskKeys(const Plan& plan) {
  std::vector<std::string> keys;
  for (const auto& d : plan.Disks()) keys.push_back(d.Key);
  return keys;
}

// Only drive keys become disks: efidisk0, the cdrom ide2, scsihw and net0 are left out, and ide3
// stays because its media is disk. The sort is by bytes, so scsi10 precedes scsi2.
TEST(NewPlan, DisksAreSortedByteWiseWithoutCDROMs) {
  Plan plan = VMPlan({
      {"scsi10", "local-lvm:vm-100-disk-3"},
      {"scsi2", "local-lvm:vm-100-disk-2"},
      {"virtio0", "local-lvm:vm-100-disk-4"},
      {"scsi0", "local-lvm:vm-100-disk-0,size=32G"},
      {"scsi1", "local-lvm:vm-100-disk-1"},
      {"sata0", "local-lvm:vm-100-disk-5"},
      {"ide0", "local-lvm:vm-100-disk-6"},
      {"ide2", "none,media=cdrom"},
      {"ide3", "local:iso/x.iso,media=disk"},
      {"efidisk0", "local-lvm:vm-100-disk-7"},
      {"scsihw", "virtio-scsi-single"},
      {"net0", "virtio=AA:BB:CC:DD:EE:FF,bridge=vmbr0"},
  });
  EXPECT_EQ(DiskKeys(plan),
            (std::vector<std::string>{"ide0", "ide3", "sata0", "scsi0", "scsi1", "scsi10", "scsi2", "virtio0"}));
  // Index 3 is scsi0 in that order, and Volume holds only the text before the options, with
  // size=32G split off.
  EXPECT_EQ(plan.Disks()[3].Volume, "local-lvm:vm-100-disk-0");
  EXPECT_EQ(plan.Node(), "pve1");
  EXPECT_EQ(plan.Kind(), proxmox::kQemu);
  EXPECT_EQ(plan.VMID(), 100);
  EXPECT_TRUE(plan.Fields().empty());
  EXPECT_TRUE(plan.Notes().empty());
}

// rootfs and mp0 are not disks, nor are efidisk0 and a CD-ROM, so even fully enforced disk rules
// leave no trace.
TEST(NewPlan, ContainerWithOnlyRootfsHasNoDisksAndDiskRulesDoNothing) {
  Set set = MustBuild("io_limits: enforce\ndiscard: enforce\nssd: enforce\niothread: enforce\n");
  for (Plan plan : {CTPlan({{"rootfs", "local-lvm:subvol-200-disk-0,size=8G"}, {"mp0", "local-lvm:x"}}),
                    VMPlan({{"efidisk0", "local-lvm:vm-100-disk-1"}, {"ide2", "none,media=cdrom"}})}) {
    EXPECT_TRUE(plan.Disks().empty());
    set.Apply(plan);
    EXPECT_TRUE(plan.Fields().empty());
    EXPECT_TRUE(plan.Notes().empty());
  }
}

// An empty value is present and comes back as an empty string; only an absent key gives nullopt.
TEST(Plan, ValueReadsPresentAndEmptyValues) {
  Plan plan = VMPlan({{"onboot", "1"}, {"description", ""}});
  EXPECT_EQ(plan.Value("onboot"), "1");
  EXPECT_EQ(plan.Value("description"), "");
  EXPECT_EQ(plan.Value("agent"), std::nullopt);
}

// Only net followed by one or more digits names a card, so bare net, net0a and network do not, and
// the list is in byte order.
TEST(Plan, NetworksAreNetFollowedByDigitsOnly) {
  Plan plan = VMPlan({{"net0", "a"}, {"net10", "b"}, {"net2", "c"}, {"net1", "d"}, {"net", "e"},
                      {"net0a", "f"}, {"netx1", "g"}, {"network", "h"}, {"nameserver", "i"}, {"xnet0", "j"}});
  EXPECT_EQ(plan.Networks(), (std::vector<std::string>{"net0", "net1", "net10", "net2"}));
  EXPECT_TRUE(VMPlan({}).Networks().empty());
}

// bus drops only trailing digits, so a key without digits is returned whole.
TEST(Plan, BusIsTheKeyWithoutTrailingDigits) {
  EXPECT_EQ(bus("scsi0"), "scsi");
  EXPECT_EQ(bus("virtio12"), "virtio");
  EXPECT_EQ(bus("sata5"), "sata");
  EXPECT_EQ(bus("ide"), "ide");
}

// SetValue acts only on an absent key, checked against earlier writes too. The empty agent blocks
// it, and the second cores write finds 2 already there. A report write adds a note but leaves the
// value unseen by Value.
TEST(Plan, SetValueNeverOverwritesAndOnlyEnforceWrites) {
  auto enforce = InMode<detail::GuestAgent>(mode::Mode::Enforce());
  auto report = InMode<detail::GuestAgent>(mode::Mode::Report());

  Plan plan = VMPlan({{"agent", ""}});
  plan.SetValue(enforce, "agent", "1");  // present, although empty
  plan.SetValue(report, "tags", "x");
  plan.SetValue(enforce, "cores", "2");
  plan.SetValue(enforce, "cores", "4");  // now present: nothing

  EXPECT_EQ(plan.Fields(), (proxmox::ConfigMap{{"cores", "2"}}));
  EXPECT_EQ(plan.Value("cores"), "2");
  EXPECT_EQ(plan.Value("tags"), std::nullopt);
  // The change text is key=value, and notes keep call order, the reported one included.
  EXPECT_EQ(plan.Notes(), (std::vector<Note>{{"guest_agent", "tags", "tags=x", "", NoteStatus::Reported},
                                             {"guest_agent", "cores", "cores=2", "", NoteStatus::Written}}));
}

TEST(Plan, SetPropertyAppendsOnlyAbsentProperties) {
  // present is the key's value before the call, with nullopt meaning the key is absent; written is
  // the whole value expected afterwards.
  struct Case {
    const char* name;
    std::optional<std::string> present;
    std::string property, value;
    std::optional<std::string> written;  // nullopt: no change, no note
  };
  // A property matches by its full name, with or without =value, anywhere in the list, so upx does
  // not count as up. A new property is appended at the end without sorting.
  const Case cases[] = {
      {"absent key", std::nullopt, "up", "30", "up=30"},
      {"empty value", "", "up", "30", "up=30"},
      {"other property stays in front", "order=2", "up", "30", "order=2,up=30"},
      {"present property stays", "order=2,up=60", "up", "30", std::nullopt},
      {"present first", "up=60,order=2", "up", "30", std::nullopt},
      {"bare property counts", "order=2,up", "up", "30", std::nullopt},
      {"prefix is no match", "upx=1", "up", "30", "upx=1,up=30"},
      {"card", "virtio=AA:BB:CC:DD:EE:FF,bridge=vmbr0,firewall=1", "rate", "12.5",
       "virtio=AA:BB:CC:DD:EE:FF,bridge=vmbr0,firewall=1,rate=12.5"},
      {"present rate", "virtio=AA,bridge=vmbr0,rate=50", "rate", "12.5", std::nullopt},
  };
  auto enforce = InMode<detail::Startup>(mode::Mode::Enforce());
  auto report = InMode<detail::Startup>(mode::Mode::Report());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxmox::ConfigMap config;
    if (c.present) config["key"] = *c.present;

    Plan written = VMPlan(config);
    written.SetProperty(enforce, "key", c.property, c.value);
    Plan reported = VMPlan(config);
    reported.SetProperty(report, "key", c.property, c.value);

    // A present property stops the change in both modes, so neither plan gets a note.
    if (!c.written) {
      EXPECT_TRUE(written.Notes().empty());
      EXPECT_TRUE(written.Fields().empty());
      EXPECT_TRUE(reported.Notes().empty());
      continue;
    }
    // The note records only the appended property, not the whole line.
    const std::string change = c.property + "=" + c.value;
    EXPECT_EQ(written.Fields(), (proxmox::ConfigMap{{"key", *c.written}}));
    EXPECT_EQ(written.Value("key"), c.written);
    EXPECT_EQ(written.Notes(), (std::vector<Note>{{"startup", "key", change, "", NoteStatus::Written}}));
    EXPECT_TRUE(reported.Fields().empty());
    // Report mode leaves Value at the value as read, absent included.
    EXPECT_EQ(reported.Value("key"), c.present);
    EXPECT_EQ(reported.Notes(), (std::vector<Note>{{"startup", "key", change, "", NoteStatus::Reported}}));
  }
}

// Options already on the disk win: ssd=0 stays and blocks the ssd=1 handed with the limits. scsi1
// with discard=ignore gets neither a field nor a note, and scsi0's two calls add up into one line.
TEST(Plan, AddDiskOptionsKeepsPresentOptionsAndRendersTheWholeLine) {
  auto limitsRule = InMode<detail::IOLimits>(mode::Mode::Enforce());
  auto discardRule = InMode<detail::Discard>(mode::Mode::Enforce());
  Plan plan = VMPlan({{"scsi0", "local-lvm:vm-100-disk-0,size=32G,ssd=0"},
                      {"scsi1", "local-lvm:vm-100-disk-1,discard=ignore"}});
  const auto& scsi0 = plan.Disks()[0];
  const auto& scsi1 = plan.Disks()[1];

  // Pieces sort as whole texts: iops=5 before iops_rd=1.
  plan.AddDiskOptions(limitsRule, scsi0, DiskOptions{{"iops_rd", "1"}, {"iops", "5"}, {"ssd", "1"}}, "profil defaults");
  plan.AddDiskOptions(discardRule, scsi0, DiskOptions{{"discard", "on"}}, "");
  plan.AddDiskOptions(discardRule, scsi1, DiskOptions{{"discard", "on"}}, "");  // has discard=ignore

  EXPECT_EQ(plan.Fields(),
            (proxmox::ConfigMap{{"scsi0", "local-lvm:vm-100-disk-0,discard=on,iops=5,iops_rd=1,size=32G,ssd=0"}}));
  EXPECT_EQ(plan.Notes(), (std::vector<Note>{{"io_limits", "scsi0", "iops=5,iops_rd=1", "profil defaults", NoteStatus::Written},
                                             {"discard", "scsi0", "discard=on", "", NoteStatus::Written}}));
  EXPECT_EQ(scsi1.Options.at("discard"), "ignore");
  // Disk lines are not part of the configuration map.
  EXPECT_EQ(plan.Value("scsi0"), "local-lvm:vm-100-disk-0,size=32G,ssd=0");
}

// '1' sorts before '=' and '=' before '_', so whole-text order differs from key order.
TEST(Plan, ChangePiecesSortAsWholeTexts) {
  auto rule = InMode<detail::IOLimits>(mode::Mode::Report());
  Plan plan = VMPlan({{"scsi0", "local-lvm:vm-100-disk-0"}});
  // Key order is a < a1 < a_b, piece order a1=2 < a=1 < a_b=3.
  plan.AddDiskOptions(rule, plan.Disks()[0], DiskOptions{{"a_b", "3"}, {"a", "1"}, {"a1", "2"}}, "");
  ASSERT_EQ(plan.Notes().size(), 1u);
  EXPECT_EQ(plan.Notes()[0].Change, "a1=2,a=1,a_b=3");
}

// A reported option is not added to the disk. The enforced write that follows therefore renders a
// line without discard, and a later report of discard is noted again.
TEST(Plan, ReportedDiskChangeLeavesDiskAndFieldsAlone) {
  auto limitsRule = InMode<detail::IOLimits>(mode::Mode::Enforce());
  auto discardRule = InMode<detail::Discard>(mode::Mode::Report());
  Plan plan = VMPlan({{"scsi0", "local-lvm:vm-100-disk-0,size=32G"}});
  const auto& disk = plan.Disks()[0];
  plan.AddDiskOptions(discardRule, disk, DiskOptions{{"discard", "on"}}, "");
  plan.AddDiskOptions(limitsRule, disk, DiskOptions{{"mbps_rd", "500"}}, "profil defaults");
  // A second reporting rule still sees the disk without discard.
  plan.AddDiskOptions(discardRule, disk, DiskOptions{{"discard", "on"}}, "");

  EXPECT_FALSE(disk.Options.contains("discard"));
  EXPECT_EQ(plan.Fields(), (proxmox::ConfigMap{{"scsi0", "local-lvm:vm-100-disk-0,mbps_rd=500,size=32G"}}));
  EXPECT_EQ(plan.Notes().size(), 3u);
  EXPECT_EQ(plan.Notes()[0].Status, NoteStatus::Reported);
  EXPECT_EQ(plan.Notes()[1].Status, NoteStatus::Written);
  EXPECT_EQ(plan.Notes()[2].Status, NoteStatus::Reported);
}

// An empty value is noted as key= but written as a bare key, and a key given twice is noted twice
// while the line takes b=1 once. Keys already present drop out of both, and when nothing is left
// there is no note and no field.
TEST(Plan, AddDiskOptionsEdgeCases) {
  struct Case {
    const char* name;
    DiskOptions options;
    std::string change;  // empty: no note
    std::string line;    // the disk's line in Fields
  };
  const Case cases[] = {
      {"empty value: key= noted, bare key written", {{"ro", ""}}, "ro=", "local-lvm:d,ro,size=1G"},
      {"a key handed twice: noted twice, added once", {{"b", "2"}, {"b", "1"}}, "b=1,b=2",
       "local-lvm:d,b=1,size=1G"},
      {"present key left out of the change", {{"size", "2G"}, {"a", "1"}}, "a=1", "local-lvm:d,a=1,size=1G"},
      {"only present keys", {{"size", "2G"}}, "", ""},
      {"no options", {}, "", ""},
  };
  auto rule = InMode<detail::IOLimits>(mode::Mode::Enforce());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan = VMPlan({{"scsi0", "local-lvm:d,size=1G"}});
    plan.AddDiskOptions(rule, plan.Disks()[0], c.options, "ctx");
    if (c.change.empty()) {
      EXPECT_TRUE(plan.Notes().empty());
      EXPECT_TRUE(plan.Fields().empty());
      continue;
    }
    EXPECT_EQ(plan.Notes(), (std::vector<Note>{{"io_limits", "scsi0", c.change, "ctx", NoteStatus::Written}}));
    EXPECT_EQ(plan.Fields(), (proxmox::ConfigMap{{"scsi0", c.line}}));
  }
}

// Enforced writes are read back by later calls: net5 becomes a card, net0 shows its new rate, and
// the empty tags value counts as present.
TEST(Plan, WrittenValuesAreSeenByLaterReads) {
  auto enforce = InMode<detail::Startup>(mode::Mode::Enforce());
  Plan plan = VMPlan({{"net0", "virtio=AA,bridge=vmbr0"}, {"onboot", "1"}, {"scsi0", "local-lvm:d"}});
  plan.SetValue(enforce, "net5", "e1000=BB");
  plan.SetProperty(enforce, "net0", "rate", "10");
  plan.SetValue(enforce, "tags", "");
  EXPECT_EQ(plan.Networks(), (std::vector<std::string>{"net0", "net5"}));
  EXPECT_EQ(plan.Value("net0"), "virtio=AA,bridge=vmbr0,rate=10");
  EXPECT_EQ(plan.Value("tags"), "");
  EXPECT_EQ(plan.Value("net5"), "e1000=BB");
  EXPECT_EQ(plan.Value("agent"), std::nullopt);
  EXPECT_EQ(plan.Value("onboot"), "1");
  // Reading Fields puts no disk line among the values.
  auto discardRule = InMode<detail::Discard>(mode::Mode::Enforce());
  plan.AddDiskOptions(discardRule, plan.Disks()[0], DiskOptions{{"discard", "on"}}, "");
  // Four entries: net5, net0, tags and the scsi0 line, while Value keeps scsi0 as read.
  EXPECT_EQ(plan.Fields().size(), 4u);
  EXPECT_EQ(plan.Value("scsi0"), "local-lvm:d");
  plan.SetProperty(enforce, "net0", "rate", "20");  // present since the first write
  // The second rate call adds nothing, so the notes stay at four: net5, net0, tags and discard.
  EXPECT_EQ(plan.Notes().size(), 4u);
}

// What the journal keeps of a plan: the values as read (to take a write
// back) and the rules that wrote, not those that only reported.
TEST(Plan, OriginalIsTheValueAsReadAndWritersTheEnforcingRules) {
  auto startup = InMode<detail::Startup>(mode::Mode::Enforce());
  auto agent = InMode<detail::GuestAgent>(mode::Mode::Report());
  auto discardRule = InMode<detail::Discard>(mode::Mode::Enforce());
  Plan plan = VMPlan({{"net0", "virtio=AA,bridge=vmbr0"}, {"scsi0", "local-lvm:d,size=1G"}});
  plan.SetValue(agent, "agent", "1");
  plan.SetProperty(startup, "net0", "rate", "10");
  plan.SetProperty(startup, "net0", "queues", "2");
  plan.SetValue(startup, "startup", "up=20");
  plan.SetProperty(startup, "scsi0", "x", "1");
  plan.AddDiskOptions(discardRule, plan.Disks()[0], DiskOptions{{"discard", "on"}}, "");

  // After two property writes, net0's original is still the configured text.
  EXPECT_EQ(plan.Original("net0"), "virtio=AA,bridge=vmbr0");
  EXPECT_EQ(plan.Original("startup"), std::nullopt);
  EXPECT_EQ(plan.Original("scsi0"), "local-lvm:d,size=1G");
  EXPECT_EQ(plan.Original("agent"), std::nullopt);
  // Each enforcing rule appears once, in order of its first write; the reporting guest_agent is
  // absent.
  EXPECT_EQ(plan.Writers(), (std::vector<std::string>{"startup", "discard"}));
}

// Values and disk lines are kept apart: Fields takes the written value only until the disk itself
// changes, and Value never takes the disk line.
TEST(Plan, AWriteToADiskKeyIsItsValueUntilTheDiskChanges) {
  auto enforce = InMode<detail::Startup>(mode::Mode::Enforce());
  auto discardRule = InMode<detail::Discard>(mode::Mode::Enforce());
  Plan plan = VMPlan({{"scsi0", "local-lvm:d,size=1G"}});
  plan.SetProperty(enforce, "scsi0", "x", "1");
  EXPECT_EQ(plan.Value("scsi0"), "local-lvm:d,size=1G,x=1");
  EXPECT_EQ(plan.Fields(), (proxmox::ConfigMap{{"scsi0", "local-lvm:d,size=1G,x=1"}}));
  // The disk's own options know nothing of the write; its line replaces it.
  plan.AddDiskOptions(discardRule, plan.Disks()[0], DiskOptions{{"discard", "on"}}, "");
  EXPECT_EQ(plan.Fields(), (proxmox::ConfigMap{{"scsi0", "local-lvm:d,discard=on,size=1G"}}));
  EXPECT_EQ(plan.Value("scsi0"), "local-lvm:d,size=1G,x=1");
}

TEST(Plan, FieldsFollowChangesAfterEachRead) {
  auto discardRule = InMode<detail::Discard>(mode::Mode::Enforce());
  auto ssdRule = InMode<detail::SSD>(mode::Mode::Enforce());
  // Many disks, keys out of numeric order.
  proxmox::ConfigMap config{{"agent", "1"}};
  // Seventy disks, so the order of Disks() (scsi0, scsi1, scsi10, ...) differs from numeric order,
  // and positions run past 63 and 64.
  for (int i = 0; i < 70; ++i) config[std::string("scsi").append(std::to_string(i))] = "local-lvm:d";
  Plan plan = VMPlan(config);
  ASSERT_EQ(plan.Disks().size(), 70u);
  for (const auto& disk : plan.Disks()) plan.AddDiskOptions(discardRule, disk, DiskOptions{{"discard", "on"}}, "");
  proxmox::ConfigMap want;
  for (int i = 0; i < 70; ++i) want[std::string("scsi").append(std::to_string(i))] = "local-lvm:d,discard=on";
  EXPECT_EQ(plan.Fields(), want);
  // Read again after further changes to a few disks, first and last included.
  for (size_t i : {size_t{0}, size_t{63}, size_t{64}, size_t{69}}) {
    plan.AddDiskOptions(ssdRule, plan.Disks()[i], DiskOptions{{"ssd", "1"}}, "");
    want[plan.Disks()[i].Key] = "local-lvm:d,discard=on,ssd=1";
  }
  EXPECT_EQ(plan.Fields(), want);
  // Reading Fields twice must give the same map, so a read does not use up pending changes.
  EXPECT_EQ(plan.Fields(), want);
}

// Three Profile calls on two storages call the lookup twice. The reference from the first call
// still holds the local-lvm profile, whose mbps is its name length, 9.
TEST(Plan, ProfileIsLookedUpOncePerStorage) {
  int calls = 0;
  Plan plan = NewPlan("pve1", proxmox::kQemu, 100, {}, [&](const std::string& storage) {
    ++calls;
    return std::pair<limits::Profile, std::string>{{{"mbps", static_cast<int64_t>(storage.size())}}, "p." + storage};
  });
  const auto& a = plan.Profile("local-lvm");
  const auto& b = plan.Profile("ceph");
  EXPECT_EQ(plan.Profile("local-lvm").second, "p.local-lvm");
  EXPECT_EQ(a.first.at("mbps"), 9);
  EXPECT_EQ(b.second, "p.ceph");
  EXPECT_EQ(calls, 2);
}

// Skip records the rule, key and reason with an empty change and touches no value.
TEST(Plan, SkipAddsANoteOnly) {
  Plan plan = VMPlan({});
  plan.Skip("ssd", "virtio0", "virtio-blk kennt kein ssd-kennzeichen");
  EXPECT_EQ(plan.Notes(),
            (std::vector<Note>{{"ssd", "virtio0", "", "virtio-blk kennt kein ssd-kennzeichen", NoteStatus::Skipped}}));
  EXPECT_TRUE(plan.Fields().empty());
}

}  // namespace
}  // namespace korvane::rules
