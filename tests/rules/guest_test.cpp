// guest_agent, startup and net_rate as seen through plans, and their settings per guest kind.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.h"
#include "rules/records.h"

namespace korvane::rules {
namespace {

using namespace testing_helpers;

// Like the disk scenarios, plus the guest kind, so the same rules can be tried on VMs and
// containers.
struct Scenario {
  const char* name;
  const char* rules;
  proxmox::Kind kind;
  proxmox::ConfigMap config;
  proxmox::ConfigMap fields;
  std::vector<Note> notes;
};

void ExpectPlans(const std::vector<Scenario>& scenarios) {
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Set set = MustBuild(s.rules);
    // VMID 100 serves both kinds here; only the kind decides which settings apply.
    Plan plan = NewPlan("pve1", s.kind, 100, s.config, TestProfiles);
    set.Apply(plan);
    EXPECT_EQ(plan.Fields(), s.fields);
    EXPECT_EQ(plan.Notes(), s.notes);
  }
}

// The agent key counts as set whenever it is present, even when empty or 0, and the skip reason
// quotes that value. A container gets no note at all, unlike a skip, and report mode writes
// nothing but still notes agent=1.
TEST(GuestAgent, AddsTheAgentOnlyWhereAbsent) {
  ExpectPlans({
      {"plain", "guest_agent: enforce\n", proxmox::kQemu, {}, {{"agent", "1"}},
       {{"guest_agent", "agent", "agent=1", "", NoteStatus::Written}}},
      {"with fstrim", "guest_agent: {mode: enforce, fstrim_cloned_disks: true}\n", proxmox::kQemu, {},
       {{"agent", "1,fstrim_cloned_disks=1"}},
       {{"guest_agent", "agent", "agent=1,fstrim_cloned_disks=1", "", NoteStatus::Written}}},
      {"reported", "guest_agent: report\n", proxmox::kQemu, {}, {},
       {{"guest_agent", "agent", "agent=1", "", NoteStatus::Reported}}},
      {"switched off by the owner", "guest_agent: enforce\n", proxmox::kQemu, {{"agent", "0"}}, {},
       {{"guest_agent", "agent", "", "bereits gesetzt: 0", NoteStatus::Skipped}}},
      {"present but empty", "guest_agent: enforce\n", proxmox::kQemu, {{"agent", ""}}, {},
       {{"guest_agent", "agent", "", "bereits gesetzt: ", NoteStatus::Skipped}}},
      {"container untouched", "guest_agent: enforce\n", proxmox::kLxc, {}, {}, {}},
  });
}

// up comes from the record for the guest's kind when that record exists, and from the top level
// otherwise. It is appended after existing startup properties, an existing up wins silently, and a
// guest with onboot absent or 0 is skipped.
TEST(Startup, DelayPerKindAndOnboot) {
  const char* const rules = "io_limits: off\nstartup: {mode: enforce, up: 30s, lxc: {up: 10s}}\n";
  ExpectPlans({
      {"vm without entry", rules, proxmox::kQemu, {{"onboot", "1"}}, {{"startup", "up=30"}},
       {{"startup", "startup", "up=30", "", NoteStatus::Written}}},
      {"container keeps order in front", rules, proxmox::kLxc, {{"onboot", "1"}, {"startup", "order=3"}},
       {{"startup", "order=3,up=10"}}, {{"startup", "startup", "up=10", "", NoteStatus::Written}}},
      {"present up stays", rules, proxmox::kQemu, {{"onboot", "1"}, {"startup", "order=2,up=60"}}, {}, {}},
      {"no onboot", rules, proxmox::kQemu, {}, {},
       {{"startup", "startup", "", "gast startet nicht automatisch mit", NoteStatus::Skipped}}},
      {"onboot=0", rules, proxmox::kLxc, {{"onboot", "0"}}, {},
       {{"startup", "startup", "", "gast startet nicht automatisch mit", NoteStatus::Skipped}}},
      {"reported", "io_limits: off\nstartup: {mode: report, up: 30s}\n", proxmox::kQemu, {{"onboot", "1"}}, {},
       {{"startup", "startup", "up=30", "", NoteStatus::Reported}}},
      {"vm record with 0 switches vms off", "startup: {mode: enforce, up: 30s, vm: {up: 0}}\n", proxmox::kQemu,
       {{"onboot", "1"}}, {},
       {{"startup", "startup", "", "für qemu ist kein abstand eingestellt", NoteStatus::Skipped}}},
      {"only vms have a delay", "startup: {mode: enforce, vm: {up: 1m}}\n", proxmox::kLxc, {{"onboot", "1"}}, {},
       {{"startup", "startup", "", "für lxc ist kein abstand eingestellt", NoteStatus::Skipped}}},
  });
}

// Durations are cut toward zero to whole seconds: 1500ms and 1.9s both give 1, and 2m30s gives
// 150.
TEST(Startup, DelayIsWrittenInWholeSecondsCutTowardZero) {
  const std::pair<const char*, const char*> cases[] = {
      {"90s", "up=90"}, {"2m30s", "up=150"}, {"1500ms", "up=1"}, {"1.9s", "up=1"}, {"1h", "up=3600"},
  };
  for (const auto& [up, want] : cases) {
    SCOPED_TRACE(up);
    Set set = MustBuild(std::string("startup: {mode: enforce, up: ") + up + "}\n");
    // A container with no lxc record falls back to the top-level up.
    Plan plan = CTPlan({{"onboot", "1"}});
    set.Apply(plan);
    EXPECT_EQ(plan.Fields(), (proxmox::ConfigMap{{"startup", want}}));
  }
}

// Each key of net plus digits that has no rate gets one, in byte order of the keys, so net10 comes
// before net2. A card with any rate is left alone. A guest with no card, or a kind with no rate
// set, gets a single skip note on the key net.
TEST(NetRate, EveryCardWithoutARate) {
  ExpectPlans({
      {"two cards, one already limited", "net_rate: {mode: enforce, rate: 12.5}\n", proxmox::kQemu,
       {{"net1", "virtio=AA:BB:CC:DD:EE:02,bridge=vmbr0,rate=50"}, {"net0", "virtio=AA:BB:CC:DD:EE:01,bridge=vmbr0"}},
       {{"net0", "virtio=AA:BB:CC:DD:EE:01,bridge=vmbr0,rate=12.5"}},
       {{"net_rate", "net0", "rate=12.5", "", NoteStatus::Written}}},
      {"cards in byte order", "net_rate: {mode: report, rate: 125}\n", proxmox::kLxc,
       {{"net2", "name=eth2"}, {"net10", "name=eth10"}, {"net0", "name=eth0"}}, {},
       {{"net_rate", "net0", "rate=125", "", NoteStatus::Reported},
        {"net_rate", "net10", "rate=125", "", NoteStatus::Reported},
        {"net_rate", "net2", "rate=125", "", NoteStatus::Reported}}},
      {"container without a card", "net_rate: {mode: enforce, rate: 10}\n", proxmox::kLxc,
       {{"rootfs", "local-lvm:subvol-200-disk-0"}, {"net", "x"}}, {},
       {{"net_rate", "net", "", "gast hat keine netzwerkkarte", NoteStatus::Skipped}}},
      {"vm record only: vm limited", "net_rate: {mode: enforce, vm: {rate: 100}}\n", proxmox::kQemu,
       {{"net0", "virtio=AA,bridge=vmbr0"}}, {{"net0", "virtio=AA,bridge=vmbr0,rate=100"}},
       {{"net_rate", "net0", "rate=100", "", NoteStatus::Written}}},
      {"vm record only: container skipped", "net_rate: {mode: enforce, vm: {rate: 100}}\n", proxmox::kLxc,
       {{"net0", "name=eth0"}}, {},
       {{"net_rate", "net", "", "für lxc ist keine begrenzung eingestellt", NoteStatus::Skipped}}},
  });
}

// delayFor and rateFor prefer the kind's record whenever it is present, even when it holds zero,
// and use the top-level value only otherwise. A zero delay leads to the startup skip seen above.
TEST(Settings, PresentKindRecordWinsEvenAtZero) {
  detail::Startup s;
  s.Up.Value = std::chrono::seconds(30);
  EXPECT_EQ(s.delayFor(proxmox::kQemu), std::chrono::seconds(30));
  // An empty Delay record, not a missing one, so VMs now get zero despite the top-level 30s.
  s.VM = detail::Delay{};
  s.LXC = detail::Delay{{std::chrono::seconds(10)}};
  EXPECT_EQ(s.delayFor(proxmox::kQemu), base::Duration::zero());
  EXPECT_EQ(s.delayFor(proxmox::kLxc), std::chrono::seconds(10));

  detail::NetRate n;
  n.Rate = 50;
  n.LXC = detail::Bandwidth{0};
  EXPECT_EQ(n.rateFor(proxmox::kQemu), 50);
  // The container record holds 0, which wins over the top-level 50.
  EXPECT_EQ(n.rateFor(proxmox::kLxc), 0);
  // Anything that is not lxc counts as a VM.
  n.VM = detail::Bandwidth{7};
  EXPECT_EQ(n.rateFor("other"), 7);
}

// formatRate writes plain decimal digits with no exponent, using as few digits as still read back
// to the same double. So 0.1 stays 0.1 and 1e21 is spelled out in full.
TEST(FormatRate, ShortestTextWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {125, "125"},         {12.5, "12.5"},       {0.5, "0.5"},         {0.1, "0.1"},
      {1e-4, "0.0001"},     {1.5e-7, "0.00000015"}, {1e21, "1000000000000000000000"},
      {1.25e22, "12500000000000000000000"}, {123456.789, "123456.789"}, {-2.5, "-2.5"},
      {100000, "100000"},   {0.3, "0.3"},
  };
  for (const auto& [rate, want] : cases) {
    SCOPED_TRACE(want);
    const std::string got = formatRate(rate);
    EXPECT_EQ(got, want);
    // The round trip through stod must give back the exact double.
    EXPECT_EQ(std::stod(got), rate);
  }
}

}  // namespace
}  // namespace korvane::rules
