// What monitoring reads of a finding: its severity and the object it is
// about; and the ignore lists that leave single objects out.

#include <gtest/gtest.h>

#include "advice/checks.h"
#include "helpers.h"
#include "support/fake_client.h"

namespace korvane::advice {
namespace {

using namespace testing_helpers;
using testing::FakeClient;

// Bytes per GiB, 2^30.
constexpr int64_t kGiB = int64_t{1} << 30;

// node1: a pool with error counts (tank), two without redundancy (tank,
// rpool) and running guests promised 150 % of its memory; node2: a pool
// without redundancy (tank) and 90 %; a guest without backup, an
// unthrottled replication job, no bandwidth limit.
void Cluster(FakeClient& fake) {
  // 10 GiB each: 15 GiB promised on node1 is 150 %, and 9 GiB on node2 is 90 %.
  fake.nodes = {OnlineNode("node1", 10 * kGiB), OnlineNode("node2", 10 * kGiB)};
  fake.guests = {{101, "node1", "web", proxmox::kQemu, 15 * kGiB, "running", 0, ""},
                 {102, "node2", "", proxmox::kLxc, 9 * kGiB, "running", 0, ""}};
  // There are no backup jobs here, so only 102 draws a backup finding and VM 101 gets none.
  fake.notBackedUp = {Guest(102, "", proxmox::kLxc)};
  fake.replicationJobs = {{"101-0", 101, "node1", "node2", "*/15", "", ""},
                          {"102-0", 102, "node2", "node1", "*/15", "", ""}};
  auto add = [&](const std::string& node, proxmox::ZFSStatus status) {
    fake.zfsPools[node].push_back({status.Name, "ONLINE", 0, 0, 0});
    fake.zfsStatus[{node, status.Name}] = std::move(status);
  };
  // Every pool is a lone disk, so each one lacks redundancy; only node1's tank has error counts
  // (checksum 2).
  add("node1", Pool("tank", {Disk("sda", 0, 0, 2)}));
  add("node1", Pool("rpool", {Disk("sdb")}));
  add("node2", Pool("tank", {Disk("sdc")}));
}

// These builders set only the fields one kind of object uses and leave the rest at their defaults,
// so equality with a finding's Object is exact.
Object guest(int64_t vmid, std::string node) {
  Object o;
  o.Is = Object::Kind::Guest;
  o.VMID = vmid;
  o.Node = std::move(node);
  return o;
}

Object pool(std::string node, std::string name) {
  Object o;
  o.Is = Object::Kind::Pool;
  o.Node = std::move(node);
  o.Pool = std::move(name);
  return o;
}

Object node(std::string name) {
  Object o;
  o.Is = Object::Kind::Node;
  o.Node = std::move(name);
  return o;
}

// A replication job is named by its id in Names.
Object replication(std::string job) {
  Object o;
  o.Is = Object::Kind::Replication;
  o.Names = {std::move(job)};
  return o;
}

TEST(Severity, FixedPerKindOfFindingWithTheObjectInFields) {
  FakeClient fake;
  Cluster(fake);
  Outcome out = MustBuild("").Run({}, fake);
  ASSERT_TRUE(out.Errors.empty());
  struct Want {
    std::string subject;
    Severity severity;
    Object object;
  };
  // The bandwidth finding is about no single object, so it carries an empty one.
  const std::vector<Want> want = {
      {"Container 102 auf node2", Severity::Warning, guest(102, "node2")},
      {"Es ist keine einzige Bandbreitengrenze gesetzt", Severity::Warning, Object{}},
      {"Replikationsauftrag 101-0 (node1 → node2) läuft ungebremst", Severity::Warning, replication("101-0")},
      {"Replikationsauftrag 102-0 (node2 → node1) läuft ungebremst", Severity::Warning, replication("102-0")},
      {"Pool tank auf node1: Fehlerzähler an sda (L0/S0/P2)", Severity::Critical, pool("node1", "tank")},
      {"Pool tank auf node1 hat keine Redundanz", Severity::Warning, pool("node1", "tank")},
      {"Pool rpool auf node1 hat keine Redundanz", Severity::Warning, pool("node1", "rpool")},
      {"Pool tank auf node2 hat keine Redundanz", Severity::Warning, pool("node2", "tank")},
      // past the node's whole memory it is critical, below a warning
      {"node1: laufende Gäste haben 15.0 GiB von 10.0 GiB zugesagt (150 %)", Severity::Critical, node("node1")},
      {"node2: laufende Gäste haben 9.0 GiB von 10.0 GiB zugesagt (90 %)", Severity::Warning, node("node2")},
  };
  // Stops on a count mismatch before indexing, printing the actual subjects.
  ASSERT_EQ(Subjects(out.Findings).size(), want.size()) << ::testing::PrintToString(Subjects(out.Findings));
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].subject);
    EXPECT_EQ(out.Findings[i].Subject, want[i].subject);
    EXPECT_EQ(out.Findings[i].Severity, want[i].severity);
    EXPECT_EQ(out.Findings[i].Object, want[i].object);
  }
}

TEST(Severity, ErrorCountsOnSeveralPoolsNameTheNodeAndItsPools) {
  FakeClient fake;
  fake.nodes = {OnlineNode("node1")};
  for (const char* name : {"tank", "rpool"}) {
    fake.zfsPools["node1"].push_back({name, "ONLINE", 0, 0, 0});
    fake.zfsStatus[{"node1", name}] = Pool(name, {Disk("sda", 0, 0, 1)});
  }
  // The check runs alone with its defaults, with no set around it.
  auto found = detail::ZFSHealth().Run({}, fake);
  ASSERT_TRUE(found);
  // One finding per pool with counts, plus the node summary, which comes last.
  ASSERT_EQ(found->size(), 3u);
  const Finding& many = found->back();
  EXPECT_EQ(many.Severity, Severity::Critical);
  EXPECT_EQ(many.Object.Is, Object::Kind::Node);
  EXPECT_EQ(many.Object.Node, "node1");
  // The summary lists the pools in the order the node's pool list gives them.
  EXPECT_EQ(many.Object.Names, (std::vector<std::string>{"tank", "rpool"}));
}

TEST(Ignore, LeavesTheNamedObjectsOut) {
  struct Case {
    const char* advice;
    std::vector<std::string> gone;  // subjects of the whole run that the ignore list removes
  };
  // A bare pool name matches that pool on every node; node/pool matches only on that node. node2's
  // tank has no error counts, so ignoring it removes nothing. Reversed pairs like rpool/node1
  // match nothing, unknown names like 999-0 do no harm, and an empty list removes nothing.
  const Case cases[] = {
      {"zfs_health: {ignore: [tank]}\n", {"Pool tank auf node1: Fehlerzähler an sda (L0/S0/P2)"}},
      {"zfs_health: {ignore: [node2/tank]}\n", {}},
      {"zfs_redundancy: {ignore: [tank]}\n",
       {"Pool tank auf node1 hat keine Redundanz", "Pool tank auf node2 hat keine Redundanz"}},
      {"zfs_redundancy: {ignore: [node2/tank, node1/rpool]}\n",
       {"Pool rpool auf node1 hat keine Redundanz", "Pool tank auf node2 hat keine Redundanz"}},
      {"zfs_redundancy: {ignore: [node2/rpool, rpool/node1, tank/node2]}\n", {}},
      {"replication_rate: {ignore: [102-0, 999-0]}\n",
       {"Replikationsauftrag 102-0 (node2 → node1) läuft ungebremst"}},
      {"memory_overcommit: {ignore: [node1]}\n",
       {"node1: laufende Gäste haben 15.0 GiB von 10.0 GiB zugesagt (150 %)"}},
      {"memory_overcommit: {ignore: []}\n", {}},
  };
  FakeClient plain;
  Cluster(plain);
  // The full run's subjects. Each case expects exactly its gone ones removed, with the rest in the
  // same order.
  const std::vector<std::string> all = Subjects(MustBuild("").Run({}, plain).Findings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advice);
    FakeClient fake;
    Cluster(fake);
    Outcome out = MustBuild(c.advice).Run({}, fake);
    ASSERT_TRUE(out.Errors.empty());
    std::vector<std::string> want;
    for (const auto& s : all) {
      if (std::find(c.gone.begin(), c.gone.end(), s) == c.gone.end()) want.push_back(s);
    }
    EXPECT_EQ(Subjects(out.Findings), want);
  }
}

TEST(Ignore, ListsOfNamesLayeredLikeBackupCoverage) {
  struct Case {
    const char* global;
    const char* node;
    bool ok;
  };
  const Case cases[] = {
      // the node's list replaces the top-level list as a whole
      {"zfs_health: {ignore: [tank]}\n", "zfs_health: {ignore: [rpool]}\n", true},
      {"zfs_redundancy: {ignore: [node1/tank]}\n", "zfs_redundancy: off\n", true},
      {"replication_rate: {ignore: [100-0]}\n", "", true},
      {"memory_overcommit: {ignore: [pve1], max_percent: 90}\n", "", true},
      // a single name is no list, and bandwidth_limits has nothing to leave out
      {"zfs_health: {ignore: tank}\n", "", false},
      {"bandwidth_limits: {ignore: [restore]}\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.global) + c.node);
    // Building alone decides validity; nothing is run.
    EXPECT_EQ(BuildFrom(c.global, c.node).has_value(), c.ok);
  }
  Set set = MustBuild("zfs_health: {ignore: [tank]}\n", "zfs_health: {ignore: [rpool]}\n");
  // The reference dynamic_cast throws std::bad_cast if the check has another type, which fails the
  // test.
  EXPECT_EQ(dynamic_cast<const detail::ZFSHealth&>(CheckOf(set, "zfs_health")).Ignore,
            std::vector<std::string>{"rpool"});
}

}  // namespace
}  // namespace korvane::advice
