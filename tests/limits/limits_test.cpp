/*
 * Pins down the limits module with table-driven cases: the fixed order of the throttle keys, which
 * config keys ParseDisk takes as disks, how a disk value splits into volume, options and storage,
 * how Render writes options back, and how Missing and CheckProfile judge a profile. Each row runs
 * through the real function, with its input streamed into the failure message so a failing row
 * names itself. Keys fall into a bandwidth and an operations group, each with a combined form and
 * a read/write split form, and the last two tests turn on those two forms excluding one another.
 */
#include "limits/limits.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvane::limits {
namespace {

// Keys() must return exactly these 18 names in this order: combined bandwidth, split bandwidth,
// combined operations, split operations.
TEST(KeysTest, EighteenKeysInGroupOrder) {
  const std::vector<std::string> want{
      "mbps",    "mbps_max", "bps_max_length",                                                          //
      "mbps_rd", "mbps_wr",  "mbps_rd_max",    "mbps_wr_max", "bps_rd_max_length",  "bps_wr_max_length",   //
      "iops",    "iops_max", "iops_max_length",                                                         //
      "iops_rd", "iops_wr",  "iops_rd_max",    "iops_wr_max", "iops_rd_max_length", "iops_wr_max_length"};
  EXPECT_EQ(Keys(), want);
  // A set drops repeats, so equal sizes prove every key is distinct.
  EXPECT_EQ(std::set<std::string>(Keys().begin(), Keys().end()).size(), Keys().size());
}

// Only a lower-case bus prefix followed by one or more ASCII digits and nothing else is a disk,
// leading zeros allowed. Upper case, a missing or trailing suffix, surrounding spaces, a minus
// sign and a non-ASCII digit all reject, as do keys that merely start with a bus name, such as
// scsihw or efidisk0.
TEST(ParseDiskTest, KeysThatAreDisks) {
  struct Case {
    const char* key;
    bool disk;
  };
  const Case cases[] = {
      {"scsi0", true},  {"virtio15", true}, {"sata3", true},     {"ide2", true},     {"scsi007", true},
      {"SCSI0", false}, {"scsi", false},    {"scsi0a", false},   {"scsi0 ", false},  {" scsi0", false},
      {"efidisk0", false}, {"tpmstate0", false}, {"scsihw", false}, {"net0", false}, {"rootfs", false},
      {"mp0", false},   {"unused0", false}, {"", false},         {"ide-1", false},   {"sata٣", false},
  };
  for (const auto& c : cases) {
    // The value is a plain volume, so only the key decides the outcome.
    EXPECT_EQ(ParseDisk(c.key, "local-lvm:vm-100-disk-0").has_value(), c.disk) << c.key;
  }
}

// The value splits at commas: the first piece is the volume, and each later piece is an option
// split at its first '=' only. A bare key maps to an empty value, and a repeated key keeps its
// last value. Storage() is the volume's text before its first ':', and empty when there is no
// colon or the colon leads, as in ':x'.
TEST(ParseDiskTest, SplitsVolumeAndOptions) {
  struct Case {
    const char* value;
    std::string volume;
    std::map<std::string, std::string> options;
    std::string storage;
  };
  const Case cases[] = {
      {"local-lvm:vm-100-disk-0,iothread=1,size=32G",
       "local-lvm:vm-100-disk-0",
       {{"iothread", "1"}, {"size", "32G"}},
       "local-lvm"},
      {"none,media=cdrom", "none", {{"media", "cdrom"}}, ""},
      {"", "", {}, ""},
      {"vol,a=b=c,cache=", "vol", {{"a", "b=c"}, {"cache", ""}}, ""},
      {"vol,ro", "vol", {{"ro", ""}}, ""},
      {"s:v,iops=1,iops=2", "s:v", {{"iops", "2"}}, "s"},  // the later value wins
      {"ceph:pool:img", "ceph:pool:img", {}, "ceph"},
      {":x", ":x", {}, ""},
  };
  for (const auto& c : cases) {
    // Once the key is a disk key, any value parses, even an empty one.
    auto d = ParseDisk("virtio1", c.value);
    ASSERT_TRUE(d) << c.value;
    EXPECT_EQ(d->Key, "virtio1");
    EXPECT_EQ(d->Volume, c.volume) << c.value;
    EXPECT_EQ(d->Options, c.options) << c.value;
    EXPECT_EQ(d->Storage(), c.storage) << c.value;
  }
}

// Render writes the volume, then each option piece sorted by the bytes of the whole piece, not of
// the key alone. So '1' (0x31) comes before '=' (0x3D), which comes before upper case and before
// '_' (0x5F). An empty value renders as a bare key, so "b,a=" gives "v,a,b". An empty piece from a
// doubled or trailing comma renders as an empty key that sorts first. Repeated keys collapse to
// their last value.
TEST(DiskTest, RenderSortsOptionPiecesByteWise) {
  auto d = ParseDisk("scsi0", "local-lvm:vm-100-disk-0,iothread=1,size=32G");
  ASSERT_TRUE(d);
  // Options added after parsing must still land in sorted position when rendered.
  d->Options.insert_or_assign("discard", "on");
  d->Options.insert_or_assign("mbps_rd", "200");
  EXPECT_EQ(d->Render(), "local-lvm:vm-100-disk-0,discard=on,iothread=1,mbps_rd=200,size=32G");

  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"v,iops_rd=1,iops=5", "v,iops=5,iops_rd=1"},  // '=' sorts before '_'
      {"v,ssd=1,size=32G", "v,size=32G,ssd=1"},
      {"v,cache=", "v,cache"},
      {"v,a=b=c", "v,a=b=c"},
      {"", ""},
      {"zvol,backup=0,Zeta=1", "zvol,Zeta=1,backup=0"},  // plain bytes: upper case first
      {"v,a=1,a1=2", "v,a1=2,a=1"},                      // '1' sorts before '='
      {"v,a1=2,a", "v,a,a1=2"},                          // a bare key ends its piece
      {"v,b,a=", "v,a,b"},
      {"v,,x", "v,,x"},
      {"v,x,", "v,,x"},
      {"v,a=1,a=2", "v,a=2"},
      {"local-lvm:vm-100-disk-0,serial=0123456789abcdef0123,aio=native,backup=0,cache=none,discard=on,"
       "iops_rd=100,iops_wr=50,mbps_rd=200,mbps_wr=100,replicate=0,size=32G,ssd=1",
       "local-lvm:vm-100-disk-0,aio=native,backup=0,cache=none,discard=on,iops_rd=100,iops_wr=50,"
       "mbps_rd=200,mbps_wr=100,replicate=0,serial=0123456789abcdef0123,size=32G,ssd=1"},
  };
  // ide0 is a disk key, so every value parses and only the rendering is under test.
  for (const auto& c : cases) {
    auto disk = ParseDisk("ide0", c.in);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->Render(), c.out) << c.in;
  }
}

// The keys k100 to k139 all have the same length, so their byte order equals their numeric order,
// and reverse insertion must still render ascending.
TEST(DiskTest, RenderManyOptions) {
  // Many options, added in reverse order.
  auto key = [](int i) { return std::string("k").append(std::to_string(100 + i)); };
  const std::string value(20, 'x');
  Disk d{"scsi0", "vol", {}};
  std::string want = "vol";
  for (int i = 0; i < 40; ++i) want.append(",").append(key(i)).append("=").append(value);
  for (int i = 39; i >= 0; --i) d.Options.insert_or_assign(key(i), value);
  // Forty distinct keys, so no insert overwrote another.
  EXPECT_EQ(d.Options.size(), 40u);
  EXPECT_EQ(d.Render(), want);
}

// Only an exact, case-sensitive media=cdrom option marks a CD-ROM; media=disk, media=CDROM, a bare
// media key and no media option all give false.
TEST(DiskTest, IsCDROM) {
  struct Case {
    const char* value;
    bool cdrom;
  };
  const Case cases[] = {
      {"none,media=cdrom", true},
      {"local:iso/debian.iso,media=cdrom,size=600M", true},
      {"local-lvm:vm-1-disk-0,media=disk", false},
      {"none,media=CDROM", false},
      {"none,media", false},
      {"local-lvm:vm-1-disk-0", false},
  };
  for (const auto& c : cases) {
    auto d = ParseDisk("ide2", c.value);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->IsCDROM(), c.cdrom) << c.value;
  }
}

// Missing returns the profile entries that the disk lacks and may still take. A key already on the
// disk, even with an empty value, is left out, and so are values of zero or below and keys outside
// Keys(). Once the disk carries a key of one form of a group, the profile's keys of the other form
// are withheld. The profile itself may set both forms: on a bare disk both are proposed, as the
// last row shows.
TEST(MissingTest, Table) {
  struct Case {
    const char* name;
    const char* disk;
    Profile profile;
    Profile want;
  };
  const Case cases[] = {
      {"bandwidth split on disk blocks combined", "s:v,mbps_rd=5", {{"mbps", 100}, {"iops_rd", 500}}, {{"iops_rd", 500}}},
      {"present value stays", "s:v,iops_rd=1", {{"iops_rd", 800}}, {}},
      {"present empty option counts", "s:v,iops_rd=", {{"iops_rd", 800}}, {}},
      {"combined on disk blocks split", "s:v,iops_max=9", {{"iops_rd", 1}, {"iops_wr", 2}, {"iops", 3}, {"mbps_rd", 4}},
       {{"iops", 3}, {"mbps_rd", 4}}},
      {"zero and negative never proposed", "s:v", {{"mbps", 0}, {"iops", -1}, {"iops_max", 7}}, {{"iops_max", 7}}},
      {"unknown keys ignored", "s:v", {{"iops_read", 5}}, {}},
      {"empty disk gets everything", "s:v", {{"mbps", 100}, {"iops", 10}, {"iops_max_length", 60}},
       {{"mbps", 100}, {"iops", 10}, {"iops_max_length", 60}}},
      {"both groups from the profile when disk is bare", "s:v", {{"mbps", 1}, {"mbps_rd", 2}}, {{"mbps", 1}, {"mbps_rd", 2}}},
  };
  for (const auto& c : cases) {
    auto d = ParseDisk("scsi0", c.disk);
    ASSERT_TRUE(d);
    EXPECT_EQ(Missing(*d, c.profile), c.want) << c.name;
  }
}

// CheckProfile rejects a profile that sets a positive value in both the combined and the split
// form of one group, giving that group's fixed message. A zero or negative value does not count as
// set. When both groups conflict, the bandwidth message is the one reported.
TEST(CheckProfileTest, Table) {
  const std::string bandwidth =
      "mbps/mbps_max/bps_max_length und mbps_rd/mbps_wr/mbps_rd_max/mbps_wr_max/bps_rd_max_length/bps_wr_max_length "
      "lassen sich nicht zusammen setzen";
  const std::string operations =
      "iops/iops_max/iops_max_length und iops_rd/iops_wr/iops_rd_max/iops_wr_max/iops_rd_max_length/iops_wr_max_length "
      "lassen sich nicht zusammen setzen";
  struct Case {
    Profile profile;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {{}, ""},
      {{{"mbps", 100}, {"mbps_rd", 0}}, ""},
      {{{"mbps", 100}, {"iops_rd", 10}}, ""},
      {{{"mbps", 100}, {"mbps_wr", 50}}, bandwidth},
      {{{"bps_max_length", 1}, {"bps_wr_max_length", 1}}, bandwidth},
      {{{"iops", 1}, {"iops_wr_max_length", 1}}, operations},
      {{{"iops_max", 1}, {"iops_rd", -3}}, ""},
      {{{"mbps", 1}, {"mbps_rd", 1}, {"iops", 1}, {"iops_rd", 1}}, bandwidth},  // bandwidth row first
  };
  for (const auto& c : cases) {
    auto s = CheckProfile(c.profile);
    if (c.want.empty()) {
      // The streamed message is only evaluated when the expectation fails, so error() is read only
      // when s holds an error.
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace korvane::limits
