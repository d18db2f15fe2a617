// io_limits, discard, ssd and iothread as seen through the plans they fill.

#include <gtest/gtest.h>

#include "helpers.h"

namespace korvane::rules {
namespace {

using namespace testing_helpers;

// One VM case: the top-level rules text, the guest config, the changed lines expected in Fields
// and the notes expected in order.
struct Scenario {
  const char* name;
  const char* rules;  // top-level rules section
  proxmox::ConfigMap config;
  proxmox::ConfigMap fields;
  std::vector<Note> notes;
};

// Names every disk rule; guest_agent, startup and net_rate keep their default off.
const char* const kAllEnforce = "io_limits: enforce\ndiscard: enforce\nssd: enforce\niothread: enforce\n";
const char* const kAllReport = "io_limits: report\ndiscard: report\nssd: report\niothread: report\n";

// Each scenario gets a freshly built set and a VM plan with the test profiles. The whole Fields
// map and note list are compared, so an extra note or line fails.
void ExpectPlans(const std::vector<Scenario>& scenarios) {
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // MustBuild takes the text as the top-level section with an empty node section.
    Set set = MustBuild(s.rules);
    Plan plan = VMPlan(s.config);
    set.Apply(plan);
    // Fields holds only keys whose line changed, so an untouched disk has no entry.
    EXPECT_EQ(plan.Fields(), s.fields);
    EXPECT_EQ(plan.Notes(), s.notes);
  }
}

// Notes come rule by rule in the order io_limits, discard, ssd, iothread. The disk line sorts all
// its options, old and new, after the volume. io_limits is on by default, which is why the case
// that sets only discard still writes limits.
TEST(DiskRules, NewVMInEnforceAndReport) {
  // virtio-scsi-single is what allows iothread on a scsi disk; the skip reasons in the bus test
  // show the other cases.
  const proxmox::ConfigMap vm = {{"scsi0", "local-lvm:vm-100-disk-0,size=32G"}, {"scsihw", "virtio-scsi-single"}};
  ExpectPlans({
      {"all enforce", kAllEnforce, vm,
       {{"scsi0", "local-lvm:vm-100-disk-0,discard=on,iothread=1,mbps_rd=500,mbps_wr=400,size=32G,ssd=1"}},
       {{"io_limits", "scsi0", "mbps_rd=500,mbps_wr=400", "profil defaults", NoteStatus::Written},
        {"discard", "scsi0", "discard=on", "", NoteStatus::Written},
        {"ssd", "scsi0", "ssd=1", "", NoteStatus::Written},
        {"iothread", "scsi0", "iothread=1", "", NoteStatus::Written}}},
      {"all report", kAllReport, vm, {},
       {{"io_limits", "scsi0", "mbps_rd=500,mbps_wr=400", "profil defaults", NoteStatus::Reported},
        {"discard", "scsi0", "discard=on", "", NoteStatus::Reported},
        {"ssd", "scsi0", "ssd=1", "", NoteStatus::Reported},
        {"iothread", "scsi0", "iothread=1", "", NoteStatus::Reported}}},
      {"limits enforce, discard report", "discard: report\n", vm,
       {{"scsi0", "local-lvm:vm-100-disk-0,mbps_rd=500,mbps_wr=400,size=32G"}},
       {{"io_limits", "scsi0", "mbps_rd=500,mbps_wr=400", "profil defaults", NoteStatus::Written},
        {"discard", "scsi0", "discard=on", "", NoteStatus::Reported}}},
      {"limits and discard enforce: one line", "discard: enforce\n", vm,
       {{"scsi0", "local-lvm:vm-100-disk-0,discard=on,mbps_rd=500,mbps_wr=400,size=32G"}},
       {{"io_limits", "scsi0", "mbps_rd=500,mbps_wr=400", "profil defaults", NoteStatus::Written},
        {"discard", "scsi0", "discard=on", "", NoteStatus::Written}}},
      {"defaults only: io_limits alone", "", vm,
       {{"scsi0", "local-lvm:vm-100-disk-0,mbps_rd=500,mbps_wr=400,size=32G"}},
       {{"io_limits", "scsi0", "mbps_rd=500,mbps_wr=400", "profil defaults", NoteStatus::Written}}},
  });
}

// An option already on the disk is kept and gets no note, and the bandwidth limits block each
// other. A disk with mbps gets no mbps_rd or mbps_wr, and a disk with mbps_rd gets no mbps.
// Unrelated limits such as iops_rd still allow the others, and one split limit present still lets
// the other be added.
TEST(DiskRules, PresentOptionsStayWithoutNotes) {
  ExpectPlans({
      {"combined bandwidth blocks the split profile", kAllEnforce,
       {{"scsi0", "local-lvm:vm-100-disk-0,discard=ignore,iothread=0,mbps=100,ssd=0"},
        {"scsihw", "virtio-scsi-single"}},
       {},
       {}},
      {"disks with and without own limits on one storage", "",
       {{"scsi0", "local-lvm:vm-100-disk-0"},
        {"scsi1", "local-lvm:vm-100-disk-1,mbps=100"},
        {"scsi2", "local-lvm:vm-100-disk-2,iops_rd=10"},
        {"scsi3", "local-lvm:vm-100-disk-3"}},
       {{"scsi0", "local-lvm:vm-100-disk-0,mbps_rd=500,mbps_wr=400"},
        {"scsi2", "local-lvm:vm-100-disk-2,iops_rd=10,mbps_rd=500,mbps_wr=400"},
        {"scsi3", "local-lvm:vm-100-disk-3,mbps_rd=500,mbps_wr=400"}},
       {{"io_limits", "scsi0", "mbps_rd=500,mbps_wr=400", "profil defaults", NoteStatus::Written},
        {"io_limits", "scsi2", "mbps_rd=500,mbps_wr=400", "profil defaults", NoteStatus::Written},
        {"io_limits", "scsi3", "mbps_rd=500,mbps_wr=400", "profil defaults", NoteStatus::Written}}},
      {"split bandwidth on the disk blocks the combined limit", "",
       {{"scsi0", "ceph:vm-100-disk-0,mbps_rd=200"}},
       {{"scsi0", "ceph:vm-100-disk-0,iops_rd=500,mbps_rd=200"}},
       {{"io_limits", "scsi0", "iops_rd=500", "profil nodes.pve1.pools.ceph", NoteStatus::Written}}},
      {"present limit keeps its value", "", {{"scsi0", "local-zfs:vm-100-disk-0,iops_rd=10"}}, {}, {}},
      {"one limit present, the other added", "io_limits: enforce\n",
       {{"sata0", "local-lvm:vm-100-disk-0,mbps_rd=50"}},
       {{"sata0", "local-lvm:vm-100-disk-0,mbps_rd=50,mbps_wr=400"}},
       {{"io_limits", "sata0", "mbps_wr=400", "profil defaults", NoteStatus::Written}}},
  });
}

// A skip is noted per disk whether or not the option is already there and whatever the mode, so
// report mode still yields Skipped. Within one rule, notes follow the disks in byte order of their
// keys. iothread needs virtio, or scsi with scsihw virtio-scsi-single, and ssd is skipped on
// virtio.
TEST(DiskRules, BusesAndSkipReasons) {
  ExpectPlans({
      {"virtio without scsihw", kAllEnforce, {{"virtio0", "local-lvm:vm-100-disk-0"}},
       {{"virtio0", "local-lvm:vm-100-disk-0,discard=on,iothread=1,mbps_rd=500,mbps_wr=400"}},
       {{"io_limits", "virtio0", "mbps_rd=500,mbps_wr=400", "profil defaults", NoteStatus::Written},
        {"discard", "virtio0", "discard=on", "", NoteStatus::Written},
        {"ssd", "virtio0", "", "virtio-blk kennt kein ssd-kennzeichen", NoteStatus::Skipped},
        {"iothread", "virtio0", "iothread=1", "", NoteStatus::Written}}},
      {"skips also when the option is present", "ssd: enforce\niothread: report\nio_limits: off\n",
       {{"virtio0", "local-lvm:vm-100-disk-0,iothread=1,ssd=1"},
        {"sata0", "local-lvm:vm-100-disk-1,iothread=1"},
        {"scsi1", "local-lvm:vm-100-disk-2,iothread=1"},
        {"scsihw", "virtio-scsi-pci"}},
       {{"sata0", "local-lvm:vm-100-disk-1,iothread=1,ssd=1"}, {"scsi1", "local-lvm:vm-100-disk-2,iothread=1,ssd=1"}},
       {{"ssd", "sata0", "ssd=1", "", NoteStatus::Written},
        {"ssd", "scsi1", "ssd=1", "", NoteStatus::Written},
        {"ssd", "virtio0", "", "virtio-blk kennt kein ssd-kennzeichen", NoteStatus::Skipped},
        {"iothread", "sata0", "", "sata kennt keinen eigenen io-thread", NoteStatus::Skipped},
        {"iothread", "scsi1", "", "scsihw ist nicht virtio-scsi-single", NoteStatus::Skipped}}},
      {"iothread per bus", "io_limits: off\niothread: enforce\n",
       {{"scsi1", "local-lvm:vm-100-disk-1"},
        {"sata0", "local-lvm:vm-100-disk-2"},
        {"ide0", "local-lvm:vm-100-disk-3"},
        {"virtio3", "local-lvm:vm-100-disk-4"},
        {"scsihw", "virtio-scsi-pci"}},
       {{"virtio3", "local-lvm:vm-100-disk-4,iothread=1"}},
       {{"iothread", "ide0", "", "ide kennt keinen eigenen io-thread", NoteStatus::Skipped},
        {"iothread", "sata0", "", "sata kennt keinen eigenen io-thread", NoteStatus::Skipped},
        {"iothread", "scsi1", "", "scsihw ist nicht virtio-scsi-single", NoteStatus::Skipped},
        {"iothread", "virtio3", "iothread=1", "", NoteStatus::Written}}},
      {"scsi without scsihw", "io_limits: off\niothread: enforce\n", {{"scsi0", "local-lvm:vm-100-disk-0"}}, {},
       {{"iothread", "scsi0", "", "scsihw ist nicht virtio-scsi-single", NoteStatus::Skipped}}},
  });
}

// media=cdrom removes a drive from the disks. Any other media value keeps it, even on an iso
// volume.
TEST(DiskRules, CDROMsGetNothing) {
  ExpectPlans({
      {"cd-rom", kAllEnforce, {{"ide2", "none,media=cdrom"}, {"scsihw", "virtio-scsi-single"}}, {}, {}},
      {"iso as a disk is a disk", "io_limits: off\ndiscard: enforce\n", {{"ide3", "local:iso/x.iso,media=disk"}},
       {{"ide3", "local:iso/x.iso,discard=on,media=disk"}},
       {{"discard", "ide3", "discard=on", "", NoteStatus::Written}}},
  });
}

// Pool names match exactly: Local-LVM selects nothing, so only local-lvm gets ssd. With no
// io_limits text, the default enforce picks each disk's storage profile, and the profile's name,
// prefixed with profil, becomes the note context.
TEST(DiskRules, PoolFilterAndProfilePlaces) {
  const proxmox::ConfigMap vm = {{"scsi0", "local-lvm:vm-100-disk-0"}, {"scsi1", "local-zfs:vm-100-disk-1"}};
  ExpectPlans({
      {"discard only on local-zfs", "io_limits: off\ndiscard: {mode: enforce, pools: [local-zfs]}\n", vm,
       {{"scsi1", "local-zfs:vm-100-disk-1,discard=on"}},
       {{"discard", "scsi1", "discard=on", "", NoteStatus::Written}}},
      {"ssd filter is case-sensitive", "io_limits: off\nssd: {mode: enforce, pools: [Local-LVM, local-lvm]}\n", vm,
       {{"scsi0", "local-lvm:vm-100-disk-0,ssd=1"}},
       {{"ssd", "scsi0", "ssd=1", "", NoteStatus::Written}}},
      {"profile per storage", "", vm,
       {{"scsi0", "local-lvm:vm-100-disk-0,mbps_rd=500,mbps_wr=400"}, {"scsi1", "local-zfs:vm-100-disk-1,iops_rd=800"}},
       {{"io_limits", "scsi0", "mbps_rd=500,mbps_wr=400", "profil defaults", NoteStatus::Written},
        {"io_limits", "scsi1", "iops_rd=800", "profil pools.local-zfs", NoteStatus::Written}}},
  });
}

// A volume without a colon has empty storage; with no pools list, discard still applies to it.
TEST(DiskRules, EmptyFilterCoversAVolumeWithoutStorage) {
  ExpectPlans({{"volume without colon", "io_limits: off\ndiscard: enforce\n", {{"scsi0", "/dev/sdb"}},
        {{"scsi0", "/dev/sdb,discard=on"}}, {{"discard", "scsi0", "discard=on", "", NoteStatus::Written}}}});
}

// A profile whose only limit is 0 adds nothing, not even a note, so 0 works as no limit.
TEST(DiskRules, EmptyProfileMakesNoNote) {
  Set set = MustBuild("");
  // The lookup returns the same zero profile, named defaults, for every storage.
  Plan plan = NewPlan("pve1", proxmox::kQemu, 100, {{"scsi0", "local-lvm:vm-100-disk-0"}},
                      [](const std::string&) { return std::pair<limits::Profile, std::string>{{{"mbps", 0}}, "defaults"}; });
  set.Apply(plan);
  EXPECT_TRUE(plan.Notes().empty());
  EXPECT_TRUE(plan.Fields().empty());
}

// The lookup runs once per storage, in the order in which the sorted disks first name it, empty
// storage included. scsi2 with its own mbps_rd still gets mbps_wr from the cached defaults.
TEST(DiskRules, EachStorageIsLookedUpOnceWhereverItsDisksAre) {
  Set set = MustBuild("");
  std::vector<std::string> asked;
  // Six disks on three storages, two each on local-lvm, local-zfs and no storage.
  Plan plan = NewPlan("pve1", proxmox::kQemu, 100,
                      {{"scsi0", "local-lvm:vm-100-disk-0"},
                       {"scsi1", "local-zfs:vm-100-disk-1"},
                       {"scsi2", "local-lvm:vm-100-disk-2,mbps_rd=1"},
                       {"scsi3", "/dev/sdb"},
                       {"scsi4", "local-zfs:vm-100-disk-3"},
                       {"scsi5", "/dev/sdc"}},
                      [&](const std::string& storage) {
                        asked.push_back(storage);
                        return TestProfiles(storage);
                      });
  set.Apply(plan);
  // The empty storage is asked last because scsi3, the first disk without a colon, comes after
  // scsi0 and scsi1.
  EXPECT_EQ(asked, (std::vector<std::string>{"local-lvm", "local-zfs", ""}));
  EXPECT_EQ(plan.Notes(),
            (std::vector<Note>{{"io_limits", "scsi0", "mbps_rd=500,mbps_wr=400", "profil defaults", NoteStatus::Written},
                               {"io_limits", "scsi1", "iops_rd=800", "profil pools.local-zfs", NoteStatus::Written},
                               {"io_limits", "scsi2", "mbps_wr=400", "profil defaults", NoteStatus::Written},
                               {"io_limits", "scsi3", "mbps_rd=500,mbps_wr=400", "profil defaults", NoteStatus::Written},
                               {"io_limits", "scsi4", "iops_rd=800", "profil pools.local-zfs", NoteStatus::Written},
                               {"io_limits", "scsi5", "mbps_rd=500,mbps_wr=400", "profil defaults", NoteStatus::Written}}));
}

// With every disk rule and guest_agent enforced, a container plan stays empty: no fields and not
// even skip notes.
TEST(DiskRules, ContainersAreNeverTouched) {
  Set set = MustBuild(std::string(kAllEnforce) + "guest_agent: enforce\n");
  // Even a key that looks like a VM disk.
  Plan plan = CTPlan({{"rootfs", "local-lvm:subvol-200-disk-0"}, {"scsi0", "local-lvm:vm-200-disk-1"}});
  set.Apply(plan);
  EXPECT_TRUE(plan.Notes().empty());
  EXPECT_TRUE(plan.Fields().empty());
}

}  // namespace
}  // namespace korvane::rules
