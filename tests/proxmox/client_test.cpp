// Predicates and helpers of the cluster records.

#include "proxmox/client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "proxmox/json.h"

namespace korvane::proxmox {
namespace {

TEST(TaskTest, FinishedNeedsEndTimeAndOK) {
  struct Case {
    int64_t endTime;
    std::string status;
    bool finished;
  } cases[] = {
      {1700000000, "OK", true},
      {0, "OK", false},  // running tasks carry no endtime
      {1700000000, "command 'qm clone' failed: exit code 1", false},
      {1700000000, "ok", false},
      {1700000000, "", false},
      {-1, "OK", false},
  };
  for (const Case& c : cases) {
    Task task;
    task.Status = c.status;
    task.EndTime = c.endTime;
    EXPECT_EQ(task.Finished(), c.finished) << c.endTime << " " << c.status;
  }
}

// VMID reads the task ID as a whole decimal number with at most a leading plus sign and accepts it
// only inside the guest range. For example, "+100" gives 100, while "+7" parses but lies below
// 100. Text that overflows int64, such as "9223372036854775808", gives nullopt just like an
// in-range number outside the guest range. Blanks, underscores, hex prefixes and trailing letters
// also give nullopt.
TEST(TaskTest, VMIDReadsOnlyWholeDecimalNumbersOfGuests) {
  struct Case {
    std::string id;
    std::optional<int64_t> vmid;
  } cases[] = {
      {"100", 100},
      {"+100", 100},
      {"999999999", 999999999},
      // Numbers that Proxmox VE never gives a guest.
      {"99", std::nullopt},
      {"1000000000", std::nullopt},
      {"-100", std::nullopt},
      {"+7", std::nullopt},
      {"0", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      // No numbers at all.
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"100a", std::nullopt},
      {" 100", std::nullopt},
      {"100 ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"networking", std::nullopt},
  };
  // Each case starts from a fresh Task whose ID is the only field set, so VMID depends on nothing
  // else.
  for (const Case& c : cases) {
    Task task;
    task.ID = c.id;
    EXPECT_EQ(task.VMID(), c.vmid) << '"' << c.id << '"';
  }
}

// A valid node name is 1 to 63 ASCII letters, digits or hyphens, and it may not start or end with
// a hyphen. guestPath puts the node name straight into a request path, so dots, slashes, percent
// signs, blanks, underscores and non-ASCII letters are all refused. The last case is five bytes
// with a NUL inside, which checks that the whole length is read.
TEST(ValidityTest, NodeNamesAreHostNameLabels) {
  const std::pair<std::string, bool> cases[] = {
      {"pve1", true},
      {"PVE-node-02", true},
      {"a", true},
      {std::string(63, 'n'), true},
      {"", false},
      {std::string(64, 'n'), false},
      {"..", false},
      {".", false},
      {"pve1/../..", false},
      {"-pve", false},
      {"pve-", false},
      {"pve 1", false},
      {"pve1.example.com", false},
      {"pve_1", false},
      {"pve1%2F", false},
      {"pvé", false},
      {std::string("pve\0x", 5), false},
  };
  // Quoting the name in the failure message makes blank, empty and NUL-containing names visible.
  for (const auto& [name, valid] : cases) EXPECT_EQ(ValidNodeName(name), valid) << '"' << name << '"';
}

// Both ends of the range, 100 and 999999999, are inclusive. The same bounds decide which task IDs
// VMID accepts, as the TaskTest cases above show.
TEST(ValidityTest, GuestNumbersLieBetween100And999999999) {
  const std::pair<int64_t, bool> cases[] = {
      {100, true},       {999999999, true}, {4711, true},     {99, false},
      {1000000000, false}, {0, false},       {-100, false},     {INT64_MIN, false},
  };
  for (const auto& [vmid, valid] : cases) EXPECT_EQ(ValidVMID(vmid), valid) << vmid;
}

// Builds a Guest with only Status and Template set, leaving every other field at its default, so
// Running can be checked on those two alone.
Guest guest(std::string status, int64_t isTemplate = 0) {
  Guest g;
  g.Status = std::move(status);
  g.Template = isTemplate;
  return g;
}

// A template reports not running even when its status says "running". Any status other than
// exactly "running" is also not running.
TEST(GuestTest, RunningExcludesTemplates) {
  EXPECT_TRUE(guest("running").Running());
  EXPECT_FALSE(guest("running", 1).Running());
  EXPECT_FALSE(guest("stopped").Running());
  EXPECT_FALSE(guest("unknown").Running());
}

// The comparison is exact and case-sensitive: "Online" and the empty status are both offline.
TEST(NodeTest, OnlineIsExact) {
  for (auto [status, online] : {std::pair{"online", true}, {"offline", false}, {"Online", false}, {"", false}}) {
    Node node;
    node.Status = status;
    EXPECT_EQ(node.Online(), online) << status;
  }
}

// HoldsGuests splits Content at commas and trims blanks and tabs from each piece. It answers true
// when some piece equals "images" or "rootdir" exactly. So " images " matches, while "Images",
// "image" and "imagesx" do not. An empty text or a lone comma yields only empty pieces, so nothing
// matches.
TEST(StorageTest, HoldsGuestsTrimsPiecesAndComparesExactly) {
  struct Case {
    std::string content;
    bool holds;
  } cases[] = {
      {"images", true},
      {"rootdir", true},
      {"images , iso", true},
      {"iso,\trootdir ", true},
      {"backup,vztmpl,images", true},
      {"Images", false},
      {"vztmpl,iso", false},
      {"image", false},
      {"imagesx", false},
      {"", false},
      {",", false},
  };
  // A fresh Storage is used per case, so Content is the only input.
  for (const Case& c : cases) {
    Storage storage;
    storage.Content = c.content;
    EXPECT_EQ(storage.HoldsGuests(), c.holds) << '"' << c.content << '"';
  }
}

// Builds an ONLINE leaf device with Leaf set to 1 and the given read, write and checksum counters;
// counters left out stay 0.
ZFSVdev leaf(std::string name, double read = 0, double write = 0, double cksum = 0) {
  ZFSVdev d;
  d.Name = std::move(name);
  d.State = "ONLINE";
  d.Read = read;
  d.Write = write;
  d.Cksum = cksum;
  d.Leaf = 1;
  return d;
}

// Builds a non-leaf vdev: Leaf stays at its default and its own cksum counter can be set. The
// tests use that counter to show that group counters never mark a device faulty.
ZFSVdev group(std::string name, std::vector<ZFSVdev> children, double cksum = 0) {
  ZFSVdev d;
  d.Name = std::move(name);
  d.State = "ONLINE";
  d.Cksum = cksum;
  d.Children = std::move(children);
  return d;
}

// Builds the baseline of a healthy pool named tank: ONLINE, with the error text the tests treat as
// clean. The Healthy test copies it and changes one field at a time.
ZFSStatus pool(std::vector<ZFSVdev> children) {
  ZFSStatus s;
  s.Name = "tank";
  s.State = "ONLINE";
  s.Errors = "No known data errors";
  s.Children = std::move(children);
  return s;
}

// The walk collects leaves whose read, write or checksum counter is nonzero. In the walk, sda has
// cksum 3, sdc has read 1.2 and sdd has write 0.5, so all three are listed, in that depth-first
// order. mirror-0 itself carries cksum 9 but is a group, so it is not listed.
TEST(ZFSStatusTest, FaultyDevicesWalksDepthFirstAndSkipsGroups) {
  // The group's own counters do not count; its leaves do, in walk order,
  // including fractions that stand for "1.2K".
  ZFSStatus status = pool({group("tank", {group("mirror-0", {leaf("sda", 0, 0, 3), leaf("sdb")}, 9),
                                          group("mirror-1", {leaf("sdc", 1.2), leaf("sdd", 0, 0.5)})})});
  // Only the names are compared, which checks both the set of faulty devices and their walk order.
  std::vector<std::string> names;
  for (const ZFSVdev& d : status.FaultyDevices()) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"sda", "sdc", "sdd"}));
  EXPECT_FALSE(status.Healthy());
}

// A pool is healthy only with state ONLINE, the clean error text and no faulty leaf. Each copy
// below breaks exactly one of these conditions.
TEST(ZFSStatusTest, HealthyNeedsStateErrorsAndNoFaultyLeaf) {
  ZFSStatus clean = pool({group("tank", {leaf("sda")})});
  EXPECT_TRUE(clean.Healthy());

  // A copy of the clean pool keeps its devices, so the changed State is the only reason for the
  // different answer.
  ZFSStatus degraded = clean;
  degraded.State = "DEGRADED";
  EXPECT_FALSE(degraded.Healthy());

  ZFSStatus dataErrors = clean;
  dataErrors.Errors = "2 data errors, use '-v' for a list";
  EXPECT_FALSE(dataErrors.Healthy());

  // A leaf with checksum errors spoils an ONLINE pool even when its state says ONLINE.
  ZFSStatus cksum = pool({group("tank", {leaf("sda", 0, 0, 3)})});
  EXPECT_FALSE(cksum.Healthy());
}

// A pool is redundant when its data vdev contains a non-leaf group named mirror, raidz or draid,
// matched without regard to case. The group may also sit directly at the top, as in the raidz
// case. A leaf whose name starts with "mirror" does not count. Mirrors found only under the logs
// or special sections leave a single-disk pool non-redundant. A mirrored data vdev stays redundant
// beside cache and spares.
TEST(ZFSStatusTest, RedundantNeedsAGroupThatIsNoLeaf) {
  struct Case {
    std::string what;
    ZFSStatus status;
    bool redundant;
  } cases[] = {
      {"mirror", pool({group("tank", {group("mirror-0", {leaf("a"), leaf("b")})})}), true},
      {"raidz at top", pool({group("raidz1-0", {leaf("a"), leaf("b"), leaf("c")})}), true},
      {"draid", pool({group("tank", {group("dRAID2:4d:1s:8c-0", {leaf("a")})})}), true},
      {"upper case", pool({group("tank", {group("MIRROR-0", {leaf("a")})})}), true},
      {"single disk", pool({group("tank", {leaf("sda")})}), false},
      {"stripe", pool({group("tank", {leaf("sda"), leaf("sdb")})}), false},
      {"leaf named mirror", pool({group("tank", {leaf("mirror-disk")})}), false},
      {"empty", pool({}), false},
      // Sections beside the pool's own vdev protect no data.
      {"single disk with mirrored log",
       pool({group("tank", {leaf("sda")}), group("logs", {group("mirror-1", {leaf("n1"), leaf("n2")})})}), false},
      {"single disk with mirrored special",
       pool({group("tank", {leaf("sda")}), group("special", {group("mirror-2", {leaf("n1"), leaf("n2")})})}),
       false},
      {"mirror with cache and spares",
       pool({group("tank", {group("mirror-0", {leaf("a"), leaf("b")})}), group("cache", {leaf("c")}),
             group("spares", {leaf("d")})}),
       true},
  };
  // The case label names the pool layout when an expectation fails.
  for (const Case& c : cases) EXPECT_EQ(c.status.Redundant(), c.redundant) << c.what;
}

// Rate holds the raw JSON text of the field. Any non-empty raw text counts as a limit, even
// "null". Only an absent key, stored as the empty string, means unlimited; the decoder tests show
// that "rate": null is kept as "null".
TEST(ReplicationJobTest, LimitedByAnyRate) {
  for (auto [rate, limited] : {std::pair{"", false}, {"10", true}, {"\"10\"", true}, {"null", true}}) {
    ReplicationJob job;
    job.Rate = rate;
    EXPECT_EQ(job.Limited(), limited) << rate;
  }
}

// Disabled accepts 1, true and the quoted "1" as true. The values 0, false, quoted "0", null and
// an absent flag all leave the job enabled.
TEST(ReplicationJobTest, DisabledByAnyTrueFlag) {
  for (auto [disable, disabled] : {std::pair{"", false}, {"0", false}, {"false", false}, {"\"0\"", false},
                                   {"null", false}, {"1", true}, {"true", true}, {"\"1\"", true}}) {
    ReplicationJob job;
    job.Disable = disable;
    EXPECT_EQ(job.Disabled(), disabled) << disable;
  }
}

// IsEnabled defaults to true: an absent or null flag leaves the job on. Only 0, "0" or false
// switch it off.
TEST(BackupJobTest, EnabledUnlessSwitchedOff) {
  for (auto [enabled, on] : {std::pair{"", true}, {"null", true}, {"1", true}, {"true", true}, {"0", false},
                             {"\"0\"", false}, {"false", false}}) {
    BackupJob job;
    job.Enabled = enabled;
    EXPECT_EQ(job.IsEnabled(), on) << enabled;
  }
}

// The cases fix the order of the rules in Selects. A vmid list wins over both pool and node.
// Otherwise "all" selects every guest, narrowed by node. Otherwise a pool selects its members. The
// exclude list removes guests from "all" or from a pool. When "all" is 0, selection falls through
// to the pool.
TEST(BackupJobTest, SelectsByAllNodeListOrPoolMinusExclude) {
  auto guest = [](int64_t vmid, std::string node, std::string pool) {
    Guest g;
    g.VMID = vmid;
    g.Node = std::move(node);
    g.Pool = std::move(pool);
    return g;
  };
  // The three guests differ in node and pool, so each rule picks a different subset.
  const Guest web = guest(100, "pve1", "prod"), db = guest(101, "pve2", "prod"), dev = guest(102, "pve2", "dev");
  // all, node, vmid, pool, exclude as Proxmox VE sends them (raw JSON)
  struct Case {
    // These fields hold raw JSON the way the decoder stores it. That is why quoted lists and bare
    // numbers both appear.
    std::string what, all, node, vmid, pool, exclude;
    std::vector<bool> selects;  // web, db, dev
  } cases[] = {
      {"all", "1", "", "", "", "", {true, true, true}},
      {"all as text", "\"1\"", "", "", "", "", {true, true, true}},
      {"all on a node", "1", "pve2", "", "", "", {false, true, true}},
      {"all minus exclude", "1", "", "", "", "\"100, 102\"", {false, true, false}},
      {"vmid list", "", "", "\"100,102\"", "", "", {true, false, true}},
      {"vmid list with blanks and semicolons", "", "", "\" 101 ;102\"", "", "", {false, true, true}},
      {"single vmid as number", "", "", "101", "", "", {false, true, false}},
      {"vmid list wins over pool", "", "", "\"102\"", "prod", "", {false, false, true}},
      {"vmid list ignores node", "", "pve1", "\"101\"", "", "", {false, true, false}},
      {"pool", "", "", "", "prod", "", {true, true, false}},
      {"pool minus exclude", "", "", "", "prod", "\"101\"", {true, false, false}},
      {"all switched off", "0", "", "", "dev", "", {false, false, true}},
      {"nothing", "", "", "", "", "", {false, false, false}},
      {"part of a number is no match", "", "", "\"1000,10\"", "", "", {false, false, false}},
  };
  // A fresh job is used per case, so unset selectors stay empty instead of carrying over.
  for (const Case& c : cases) {
    BackupJob job;
    job.All = c.all;
    job.Node = c.node;
    job.VMID = c.vmid;
    job.Pool = c.pool;
    job.Exclude = c.exclude;
    // The vmid list splits at commas, semicolons and blanks and compares whole numbers. So
    // "1000,10" matches none of 100, 101 or 102.
    EXPECT_EQ((std::vector<bool>{job.Selects(web), job.Selects(db), job.Selects(dev)}), c.selects) << c.what;
  }
}

// HasBandwidthLimit looks up the operation's own entry first and falls back to "default" only when
// that entry is absent. An entry with an empty value counts as no limit. A "clone" entry says
// nothing about "migration".
TEST(OptionsTest, HasBandwidthLimitFallsBackToDefault) {
  Options none;
  EXPECT_FALSE(none.HasBandwidthLimit("clone"));

  Options onlyDefault;
  onlyDefault.BandwidthLimits = {{"default", "\"102400\""}};
  EXPECT_TRUE(onlyDefault.HasBandwidthLimit("clone"));
  EXPECT_TRUE(onlyDefault.HasBandwidthLimit("restore"));

  Options onlyClone;
  onlyClone.BandwidthLimits = {{"clone", "51200"}};
  EXPECT_TRUE(onlyClone.HasBandwidthLimit("clone"));
  EXPECT_FALSE(onlyClone.HasBandwidthLimit("migration"));

  Options emptyValue;
  emptyValue.BandwidthLimits = {{"clone", ""}};
  EXPECT_FALSE(emptyValue.HasBandwidthLimit("clone"));
}

// onlyKnownKinds keeps guests whose Kind is exactly "qemu" or "lxc", in their original order.
// "QEMU", the empty kind, storages and nodes are dropped, so the positions 1, 3 and 7 remain.
TEST(HelpersTest, OnlyKnownKindsKeepsQemuAndLxcInOrder) {
  std::vector<Guest> guests;
  int64_t vmid = 0;
  for (const char* kind : {"qemu", "storage", "lxc", "node", "QEMU", "", "qemu"}) {
    Guest& g = guests.emplace_back();
    // VMIDs 1 to 7 here only mark each entry's position, so the kept list shows which entries
    // survived and in what order.
    g.VMID = ++vmid;
    g.Kind = kind;
  }
  std::vector<int64_t> kept;
  for (const Guest& g : onlyKnownKinds(guests)) kept.push_back(g.VMID);
  EXPECT_EQ(kept, (std::vector<int64_t>{1, 3, 7}));
}

// The path is /nodes/<node>/<kind>/<vmid>/config, with the kind text as the path segment.
TEST(HelpersTest, GuestPath) {
  EXPECT_EQ(guestPath("pve1", kQemu, 100), "/nodes/pve1/qemu/100/config");
  EXPECT_EQ(guestPath("node-2", kLxc, 999999999), "/nodes/node-2/lxc/999999999/config");
}

// decodeConfig unescapes JSON strings into UTF-8, joining a surrogate pair into one four-byte
// character. It turns null into the empty text. Numbers and booleans keep their exact source text,
// such as "1e3" and "-0.0", and arrays and objects stay as raw JSON text. A lone surrogate becomes
// a fixed replacement sequence instead of failing.
TEST(HelpersTest, DecodeConfigTurnsRawValuesIntoTexts) {
  std::map<std::string, RawJSON> raw{
      {"memory", "2048"},
      {"name", "\"web\""},
      {"onboot", "1"},
      {"cpulimit", "0.5"},
      {"big", "1e3"},
      {"neg", "-0.0"},
      {"acpi", "true"},
      {"off", "false"},
      {"gone", "null"},
      {"scsi0", R"("local-lvm:vm-100-disk-0,discard=on,size=32G")"},
      {"escaped", R"("a\"b\\c\u00e9\n")"},
      {"pair", R"("\ud83d\ude00")"},
      {"lone", R"("\ud83d")"},
      {"lxc", R"([["lxc.cgroup2.devices.allow","c 226:0 rwm"]])"},
      {"obj", R"({"a": 1})"},
  };
  ConfigMap want{
      {"memory", "2048"},
      {"name", "web"},
      {"onboot", "1"},
      {"cpulimit", "0.5"},
      {"big", "1e3"},
      {"neg", "-0.0"},
      {"acpi", "true"},
      {"off", "false"},
      {"gone", ""},
      {"scsi0", "local-lvm:vm-100-disk-0,discard=on,size=32G"},
      {"escaped", "a\"b\\c\xc3\xa9\n"},
      {"pair", "\xf0\x9f\x98\x80"},
      {"lone", "\xef\xbf\xbd"},
      {"lxc", R"([["lxc.cgroup2.devices.allow","c 226:0 rwm"]])"},
      {"obj", R"({"a": 1})"},
  };
  EXPECT_EQ(decodeConfig(raw), want);
  // An empty map decodes to an empty map without error.
  EXPECT_TRUE(decodeConfig({}).empty());

  // Both clients read a configuration straight into texts; the values come
  // out as decodeConfig gives them (but a lone surrogate, which the parser
  // refuses as malformed).
  std::string object = "{";
  for (const auto& [key, value] : raw) {
    if (key == "lone") continue;
    // A separator goes before every member except the first; a size above 1 means something
    // already follows the opening brace.
    if (object.size() > 1) object += ", ";
    object += fmt::format(R"("{}": {})", key, value);
  }
  object += "}";
  // The skipped key is removed from the expected map as well, so both sides cover the same keys.
  want.erase("lone");
  ConfigMap decoded;
  // Decoding straight into a ConfigMap must give the same texts as decodeConfig applied to the raw
  // values.
  auto status = DecodeJSON(object, decoded);
  ASSERT_TRUE(status) << object << ": " << status.error().Message();
  EXPECT_EQ(decoded, want);
}

}  // namespace
}  // namespace korvane::proxmox
