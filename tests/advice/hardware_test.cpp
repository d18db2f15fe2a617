// zfs_health, zfs_redundancy and memory_overcommit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "advice/checks.h"
#include "helpers.h"
#include "support/fake_client.h"

namespace korvane::advice {
namespace {

using namespace testing_helpers;
using testing::FakeClient;

// Bytes in one GiB: 2^30 = 1,073,741,824.
constexpr int64_t kGiB = int64_t{1} << 30;

// Registers the pool twice. It goes into the node's pool list with its name, state and zero
// figures, and under (node, name) as the status that ZFSPoolStatus returns. Name and State are
// copied before the status is moved.
void AddPool(FakeClient& fake, const std::string& node, proxmox::ZFSStatus status) {
  fake.zfsPools[node].push_back(proxmox::ZFSPool{status.Name, status.State, 0, 0, 0});
  fake.zfsStatus[{node, status.Name}] = std::move(status);
}

// Takes the status by value and returns the copy with its state and error text replaced.
proxmox::ZFSStatus WithState(proxmox::ZFSStatus status, const std::string& state, const std::string& errors) {
  status.State = state;
  status.Errors = errors;
  return status;
}

// Runs a check without a stop. A failure is recorded with its message and gives an empty list.
std::vector<Finding> MustRun(const Check& check, FakeClient& fake) {
  auto found = check.Run({}, fake);
  EXPECT_TRUE(found.has_value()) << found.error().Message();
  return found.value_or(std::vector<Finding>{});
}

TEST(ZFSHealth, NamesWhatIsWrongWithAPool) {
  struct Case {
    const char* name;
    proxmox::ZFSStatus status;
    const char* want;
  };
  // The subject joins up to three parts with "; ": the state when not ONLINE, the error text
  // unless it reads "No known data errors", and the error counters. Counters are named only on
  // leaf devices, and a name containing a slash is cut to its last component. A fractional count
  // such as 1.2 is printed as it came. ONLINE with clean disks and an empty error text reads just
  // "auffällig".
  const Case cases[] = {
      {"degraded with a faulty disk",
       WithState(Pool("tank", {Disk("/dev/disk/by-id/ata-X-part3", 0, 0, 12)}), "DEGRADED", "No known data errors"),
       "Zustand DEGRADED; Fehlerzähler an ata-X-part3 (L0/S0/P12)"},
      {"empty error text", WithState(Pool("tank", {Disk("sda")}), "ONLINE", ""), "auffällig"},
      {"error text copied word for word",
       WithState(Pool("tank", {Disk("sda")}), "ONLINE", "Permanent errors have been detected in the following files:"),
       "Permanent errors have been detected in the following files:"},
      {"all three parts, names without a slash whole, leaves only",
       WithState(Pool("tank", {Group("mirror-0", {Disk("sda", 1, 2, 3), Disk("/dev/sdb", 0, 4, 0)})}), "FAULTED",
                 "2 data errors, use '-v' for a list"),
       "Zustand FAULTED; 2 data errors, use '-v' for a list; Fehlerzähler an sda (L1/S2/P3), sdb (L0/S4/P0)"},
      {"a group's own counts are not named",
       [] {
         auto s = Pool("tank", {Group("mirror-0", {Disk("sda"), Disk("sdb", 0, 0, 1)})});
         // Sets a counter on the mirror group itself; only its leaf sdb shows up in the subject.
         s.Children[0].Children[0].Cksum = 9;
         return WithState(s, "ONLINE", "No known data errors");
       }(),
       "Fehlerzähler an sdb (L0/S0/P1)"},
      {"a shortened count as it came", Pool("tank", {Disk("sda", 1.2, 0, 1500)}),
       "Fehlerzähler an sda (L1.2/S0/P1500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient fake;
    fake.nodes = {OnlineNode("node1")};
    AddPool(fake, "node1", c.status);
    auto found = MustRun(detail::ZFSHealth(), fake);
    EXPECT_EQ(Subjects(found), std::vector<std::string>{std::string("Pool tank auf node1: ") + c.want});
    EXPECT_EQ(CheckNames(found), std::vector<std::string>{"zfs_health"});
    EXPECT_EQ(TextKinds(found), std::vector<int>{0});
  }
}

TEST(ZFSHealth, ErrorCountsOnSeveralPoolsOfOneNode) {
  FakeClient fake;
  fake.nodes = {OnlineNode("node1"), OnlineNode("node2"), {"node3", "offline", 0, 0}};
  AddPool(fake, "node1", Pool("tank", {Disk("sda", 0, 0, 1)}));
  AddPool(fake, "node1", WithState(Pool("degraded", {Disk("sdx")}), "DEGRADED", "No known data errors"));
  AddPool(fake, "node1", Pool("good", {Disk("sdy")}));
  AddPool(fake, "node1", Pool("rpool", {Disk("sdb", 1)}));
  AddPool(fake, "node2", Pool("tank", {Disk("sdc", 0, 1)}));  // one pool here: no second finding
  AddPool(fake, "node3", Pool("tank", {Disk("sdd", 0, 1)}));
  AddPool(fake, "node3", Pool("rpool", {Disk("sde", 0, 1)}));
  // Per node, each pool's finding comes in pool order, and good has nothing to report. Then one
  // summary follows when two or more pools carry error counters: tank and rpool, not degraded,
  // whose finding is its state alone. node2 has only one such pool and gets no summary.
  const std::vector<std::string> want{
      "Pool tank auf node1: Fehlerzähler an sda (L0/S0/P1)",
      "Pool degraded auf node1: Zustand DEGRADED",
      "Pool rpool auf node1: Fehlerzähler an sdb (L1/S0/P0)",
      "node1: Fehlerzähler auf mehreren Pools (tank, rpool)",
      "Pool tank auf node2: Fehlerzähler an sdc (L0/S1/P0)",
  };
  auto found = MustRun(detail::ZFSHealth(), fake);
  EXPECT_EQ(Subjects(found), want);
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(CheckNames(found), std::vector<std::string>{"zfs_health"});
  // Several pools with error counters have a reason and action of their own.
  EXPECT_EQ(TextKinds(found), (std::vector<int>{0, 0, 0, 1, 0}));
  // The offline node is never asked.
  EXPECT_EQ(fake.calls["ZFSPools"], 2);
  // Five status reads: node1's four pools and node2's one.
  EXPECT_EQ(fake.calls["ZFSPoolStatus"], 5);

  // With three pools carrying counters, node2's summary becomes the last finding and names them in
  // pool order.
  AddPool(fake, "node2", Pool("rpool", {Disk("sdf", 0, 1)}));
  AddPool(fake, "node2", Pool("data", {Disk("sdg", 0, 1)}));
  EXPECT_EQ(Subjects(MustRun(detail::ZFSHealth(), fake)).back(), "node2: Fehlerzähler auf mehreren Pools (tank, rpool, data)");
}

// Only a mirror or raidz group among the data devices counts as redundancy. Plain disks, a disk
// merely named like a mirror, and mirrors under logs or special all leave the pool without it.
TEST(ZFSRedundancy, PoolsWithoutASecondCopy) {
  struct Case {
    const char* name;
    proxmox::ZFSStatus status;
    bool finding;
  };
  const Case cases[] = {
      {"single disk", Pool("tank", {Disk("sda")}), true},
      {"plain disks", Pool("tank", {Disk("sda"), Disk("sdb")}), true},
      {"mirror", Pool("tank", {Group("mirror-0", {Disk("sda"), Disk("sdb")})}), false},
      {"raidz2", Pool("tank", {Group("raidz2-0", {Disk("sda"), Disk("sdb"), Disk("sdc")})}), false},
      {"a disk named like a mirror", Pool("tank", {Disk("mirror-disk")}), true},
      {"single disk with a mirrored log",
       Pool("tank", {Disk("sda")}, {Group("logs", {Group("mirror-1", {Disk("nvme0"), Disk("nvme1")})})}), true},
      {"single disk with a mirrored special device",
       Pool("tank", {Disk("sda")}, {Group("special", {Group("mirror-2", {Disk("nvme0"), Disk("nvme1")})})}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient fake;
    fake.nodes = {OnlineNode("node1")};
    AddPool(fake, "node1", c.status);
    auto found = MustRun(detail::ZFSRedundancy(), fake);
    if (!c.finding) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    EXPECT_EQ(Subjects(found), std::vector<std::string>{"Pool tank auf node1 hat keine Redundanz"});
    EXPECT_EQ(CheckNames(found), std::vector<std::string>{"zfs_redundancy"});
    EXPECT_EQ(TextKinds(found), std::vector<int>{0});
  }
}

TEST(ZFSChecks, AskOnlyForNodesAndPoolsThatProxmoxAccepts) {
  // Accepted names start with a letter and use letters, digits, "_", "." and "-". A leading digit
  // or "_", a trailing "-", ":", a space or "/" reject a name, and a single letter ("a") is
  // refused while "ab" passes.
  EXPECT_TRUE(validPoolName("tank"));
  EXPECT_TRUE(validPoolName("Tank_2.x-y"));
  EXPECT_TRUE(validPoolName("ab"));
  for (const char* bad : {"", "a", "1tank", "tank-", "ta:nk", "my pool", "tank/data", "_x1"}) {
    EXPECT_FALSE(validPoolName(bad)) << bad;
  }

  FakeClient fake;
  fake.nodes = {OnlineNode("node_1"), OnlineNode("-x"), OnlineNode("node1")};
  fake.zfsPools["node1"] = {{"a", "", 0, 0, 0}, {"ta:nk", "", 0, 0, 0}, {"my pool", "", 0, 0, 0}};
  AddPool(fake, "node1", Pool("rpool", {Disk("sda", 0, 0, 1)}));
  // Pools of the other nodes would fail the check if they were asked for.
  fake.zfsPools["node_1"] = fake.zfsPools["-x"] = {{"tank", "", 0, 0, 0}};
  EXPECT_EQ(Subjects(MustRun(detail::ZFSHealth(), fake)),
            std::vector<std::string>{"Pool rpool auf node1: Fehlerzähler an sda (L0/S0/P1)"});
  EXPECT_EQ(Subjects(MustRun(detail::ZFSRedundancy(), fake)),
            std::vector<std::string>{"Pool rpool auf node1 hat keine Redundanz"});
  // One pool list is read per check, for node1 only, and one status per check, for rpool. node_1
  // and -x are skipped as node names, and a, ta:nk and my pool as pool names.
  EXPECT_EQ(fake.calls["ZFSPools"], 2);
  EXPECT_EQ(fake.calls["ZFSPoolStatus"], 2);
}

// For each of the three calls, a failure fails both checks with the client's message unchanged.
TEST(ZFSChecks, OneFailureFailsTheWholeCheck) {
  for (const char* failing : {"Nodes", "ZFSPools", "ZFSPoolStatus"}) {
    SCOPED_TRACE(failing);
    FakeClient fake;
    fake.nodes = {OnlineNode("node1"), OnlineNode("node2")};
    AddPool(fake, "node1", Pool("tank", {Disk("sda", 1)}));
    AddPool(fake, "node2", Pool("tank", {Disk("sda", 1)}));
    fake.failures[failing] = "kaputt";
    Set set = MustBuild("");
    for (const char* name : {"zfs_health", "zfs_redundancy"}) {
      auto found = CheckOf(set, name).Run({}, fake);
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().Message(), "kaputt");
    }
  }
  // The status of a pool on the second node fails the first node's findings too.
  FakeClient fake;
  fake.nodes = {OnlineNode("node1"), OnlineNode("node2")};
  AddPool(fake, "node1", Pool("tank", {Disk("sda", 1)}));
  // node2 lists a pool with no stored status. The client's error for that read, naming pool and
  // node, becomes the check's error.
  fake.zfsPools["node2"] = {{"gone", "", 0, 0, 0}};
  auto found = detail::ZFSHealth().Run({}, fake);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Message(), "zfs-pool gone auf node2 abrufen: gibt es nicht");
}

TEST(MemoryOvercommit, NodesWhoseRunningGuestsArePromisedTooMuch) {
  // Every guest shares VMID 100; only node, MaxMem, status and the template flag vary, so nothing
  // depends on VMIDs.
  auto guest = [](const char* node, int64_t maxMem, const char* status = "running", int64_t tmpl = 0) {
    return proxmox::Guest{100, node, "", proxmox::kQemu, maxMem, status, tmpl, ""};
  };
  struct Case {
    const char* name;
    int64_t maxPercent;
    std::vector<proxmox::Node> nodes;
    std::vector<proxmox::Guest> guests;
    std::vector<std::string> want;
  };
  // A node's promise is the sum of MaxMem over its running, non-template guests. Its share of the
  // node's memory is truncated to an integer, and a finding needs it above MaxPercent. 30 of 32
  // GiB is 93.75, giving 93 > 85. 100 of 100 equals the limit and passes. 859 of 1000 is 85.9,
  // truncated to 85. GiB show with one decimal, so 101 bytes reads 0.0.
  const Case cases[] = {
      {"93 %", 85, {OnlineNode("node1", 32 * kGiB)}, {guest("node1", 20 * kGiB), guest("node1", 10 * kGiB)},
       {"node1: laufende Gäste haben 30.0 GiB von 32.0 GiB zugesagt (93 %)"}},
      {"exactly the limit", 100, {OnlineNode("node1", 100)}, {guest("node1", 100)}, {}},
      {"one over the limit", 100, {OnlineNode("node1", 100)}, {guest("node1", 101)},
       {"node1: laufende Gäste haben 0.0 GiB von 0.0 GiB zugesagt (101 %)"}},
      {"85.9 % truncates", 85, {OnlineNode("node1", 1000)}, {guest("node1", 859)}, {}},
      {"stopped guests and templates count nothing", 85, {OnlineNode("node1", 10 * kGiB)},
       {guest("node1", 9 * kGiB, "stopped"), guest("node1", 9 * kGiB, "running", 1), guest("node1", 1 * kGiB)}, {}},
      {"by node name; offline, unsized and foreign nodes left out", 50,
       {OnlineNode("pve2", 4 * kGiB), {"pve0", "offline", 4 * kGiB, 0}, OnlineNode("pve1", 8 * kGiB),
        OnlineNode("pve3"), OnlineNode("pve4", 8 * kGiB)},
       {guest("pve0", 4 * kGiB), guest("pve1", 6 * kGiB), guest("pve2", 3 * kGiB), guest("pve3", kGiB),
        guest("elsewhere", 99 * kGiB)},
       {"pve1: laufende Gäste haben 6.0 GiB von 8.0 GiB zugesagt (75 %)",
        "pve2: laufende Gäste haben 3.0 GiB von 4.0 GiB zugesagt (75 %)"}},
      {"no overflow on absurd figures", 85, {OnlineNode("node1", 1)},
       {guest("node1", std::numeric_limits<int64_t>::max()), guest("node1", 5)},
       {"node1: laufende Gäste haben 8589934592.0 GiB von 0.0 GiB zugesagt (9223372036854775807 %)"}},
  };
  // Findings come sorted by node name, so pve1 precedes pve2. Offline nodes, nodes without a
  // memory figure and guests on unlisted nodes are left out. In the last case the sum and the
  // percent stop at INT64_MAX instead of wrapping, and 2^63 bytes show as 8589934592.0 GiB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient fake;
    fake.nodes = c.nodes;
    fake.guests = c.guests;
    detail::MemoryOvercommit check;
    check.MaxPercent = c.maxPercent;
    auto found = MustRun(check, fake);
    EXPECT_EQ(Subjects(found), c.want);
    // The action names the limit in force.
    const std::string limit = "Die Grenze steht auf " + std::to_string(c.maxPercent) + " % ";
    for (const auto& f : found) {
      EXPECT_EQ(f.Check, "memory_overcommit");
      EXPECT_THAT(f.Action, ::testing::HasSubstr(limit));
    }
    EXPECT_EQ(TextKinds(found), std::vector<int>(found.size(), 0));
  }
}

// Either call failing ends the check with that call's message, which here is the call's own name.
TEST(MemoryOvercommit, FailsWithTheClientsError) {
  for (const char* failing : {"Nodes", "ListGuests"}) {
    FakeClient fake;
    fake.failures[failing] = failing;
    auto found = detail::MemoryOvercommit().Run({}, fake);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().Message(), failing);
  }
}

}  // namespace
}  // namespace korvane::advice
