// What a built rule set holds and does; how both registries build their sets
// is tested in tests/decode.

#include <gtest/gtest.h>

#include "helpers.h"
#include "rules/records.h"

namespace korvane::rules {
namespace {

using namespace testing_helpers;

// With empty sections all seven rules exist, in the order shown by Modes(). The four disk rules
// and guest_agent apply to VMs only, while the last two, startup and net_rate, also apply to
// containers.
TEST(Build, TheFirstFiveAreForVMsOnly) {
  Set set = MustBuild("");
  ASSERT_EQ(set.Rules().size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_TRUE(set.Rules()[i]->AppliesTo(proxmox::kQemu));
    EXPECT_EQ(set.Rules()[i]->AppliesTo(proxmox::kLxc), i >= 5) << Names()[i];
  }
}

// The node section is laid over the top-level one key by key. The VM takes up=60 from the node's
// vm record while the container keeps the top-level 30s. io_limits stays at its default enforce,
// so both disks get their storage profile.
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

// ReportOnly changes the set in place and returns it. Every enforce, including io_limits' default,
// becomes report and off stays off, so the plan gets four Reported notes (io_limits, discard, ssd,
// guest_agent) and no field.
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

// Sets built from the same global section hold separate rule records, so turning a to report
// leaves b in enforce.
TEST(Set, EachBuildMakesNewRecords) {
  const Section global = ParseSection("discard: enforce\n");
  auto a = Build(global, {});
  auto b = Build(global, ParseSection("ssd: report\n"));
  ASSERT_TRUE(a && b);
  a->ReportOnly();
  EXPECT_EQ(b->Modes(),
            "io_limits=enforce discard=enforce ssd=report iothread=off guest_agent=off startup=off net_rate=off");
}

// Applying one set to three fresh plans gives identical fields each time, so Apply carries nothing
// from one plan to the next.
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
