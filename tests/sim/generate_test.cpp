// The scenario generator for benchmarks.
#include <set>

#include <gtest/gtest.h>

#include "pool_tree.h"
#include "support/sim_server.h"

namespace korvane::testing {
namespace {

// Puts the binary path and the generate subcommand before the flags; the scenario JSON comes out
// on standard output.
ProcessResult generate(std::vector<std::string> args) {
  args.insert(args.begin(), {PvesimBinary(), "generate"});
  return RunProcess({.argv = args});
}

// Seed 7 must print the same bytes twice, while seed 8 with the same sizes must print something
// else.
TEST(PvesimGenerate, SameSeedSameScenario) {
  auto a = generate({"--nodes", "2", "--guests", "50", "--tasks", "80", "--zfs-pools", "3", "--seed", "7"});
  auto b = generate({"--nodes", "2", "--guests", "50", "--tasks", "80", "--zfs-pools", "3", "--seed", "7"});
  auto c = generate({"--nodes", "2", "--guests", "50", "--tasks", "80", "--zfs-pools", "3", "--seed", "8"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out, c.out);
}

TEST(PvesimGenerate, OutputLoadsAndServesEverything) {
  // No --zfs-pools flag is given here, and the test expects a single pool named rpool on pve2.
  auto g = generate({"--nodes", "3", "--guests", "600", "--tasks", "1500", "--seed", "3"});
  ASSERT_EQ(g.status, 0) << g.err;
  TempDir dir;
  SimServer::Options o;
  // The generated scenario is written to a file and used as the server's scenario.
  o.scenario = dir.Write("big.json", g.out);
  SimServer sim(o);
  EXPECT_EQ(sim.Get("/nodes").size(), 3u);
  auto vms = sim.Get("/cluster/resources?type=vm");
  EXPECT_EQ(vms.size(), 600u);
  EXPECT_EQ(sim.Get("/cluster/tasks").size(), 1500u);
  // The first VM row supplies node, type and vmid for its config path, in the form
  // /nodes/pve1/qemu/100/config.
  auto first = vms[0];
  std::string path = "/nodes/" + first["node"].get<std::string>() + "/" + first["type"].get<std::string>() + "/" +
                     std::to_string(first["vmid"].get<int>()) + "/config";
  EXPECT_TRUE(sim.Get(path).contains("digest"));
  auto pools = sim.Get("/nodes/pve2/disks/zfs");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0]["name"], "rpool");
}

// Whether a tree holds a top-level vdev that keeps a second copy.
bool redundant(const Json& tree) {
  // Looks only at the direct children of the first root child, the pool's own vdev, so section
  // headers beside it are ignored. A non-leaf whose name starts with mirror or raidz counts as
  // redundant.
  for (const auto& vdev : tree["children"][0]["children"]) {
    const std::string name = vdev["name"];
    if (vdev["leaf"] == 0 && (name.starts_with("mirror") || name.starts_with("raidz"))) return true;
  }
  return false;
}

// True if this row or any row below it has a positive read, write or cksum counter; missing
// counters count as zero.
bool hasErrorCounts(const Json& row) {
  for (const char* k : {"read", "write", "cksum"})
    if (row.contains(k) && row[k].get<double>() > 0) return true;
  if (row.contains("children"))
    for (const auto& child : row["children"])
      if (hasErrorCounts(child)) return true;
  return false;
}

TEST(PvesimGenerate, GivesTheAdviceChecksSomethingToFind) {
  // Four pools on each of four nodes, 16 trees in all.
  auto g = generate({"--nodes", "4", "--guests", "400", "--tasks", "20", "--zfs-pools", "4", "--seed", "5"});
  ASSERT_EQ(g.status, 0) << g.err;
  TempDir dir;
  SimServer::Options o;
  o.scenario = dir.Write("big.json", g.out);
  SimServer sim(o);

  // Pools: rpool and tank1..3 on every node, in the shape of zpool status,
  // some without redundancy, some with sections, some with errors.
  int single = 0, withSections = 0, troubled = 0;
  for (int n = 1; n <= 4; ++n) {
    const std::string node = "pve" + std::to_string(n);
    std::vector<std::string> names;
    for (const auto& p : sim.Get("/nodes/" + node + "/disks/zfs")) names.push_back(p["name"]);
    // rpool comes first, then tank1 to tank3, in that order.
    EXPECT_EQ(names, (std::vector<std::string>{"rpool", "tank1", "tank2", "tank3"}));
    for (const auto& name : names) {
      auto tree = sim.Get("/nodes/" + node + "/disks/zfs/" + name);
      ExpectPoolTree(tree, name);
      single += redundant(tree) ? 0 : 1;
      // More than one root child means at least one section header stands beside the pool's own
      // vdev.
      withSections += tree["children"].size() > 1 ? 1 : 0;
      troubled += (tree["state"] != "ONLINE" || hasErrorCounts(tree)) ? 1 : 0;
    }
  }
  EXPECT_GT(single, 0);
  EXPECT_GT(withSections, 0);
  EXPECT_GT(troubled, 0);
  // At most 7 of the 16 trees may be troubled, so healthy pools stay the majority.
  EXPECT_LT(troubled, 8);

  // Guests in resource pools, and backup jobs for everything, per pool, a
  // hand-picked list, and a disabled job that alone covers some guests.
  std::set<std::string> guestPools;
  // A row without a pool counts as the empty string, so "" in the set stands for guests outside
  // any pool.
  for (const auto& row : sim.Get("/cluster/resources?type=vm")) guestPools.insert(row.value("pool", std::string()));
  EXPECT_EQ(guestPools, (std::set<std::string>{"", "prod", "dev", "infra"}));
  auto jobs = sim.Get("/cluster/backup");
  std::set<std::string> jobPools;
  Json enabledOnly = Json::array();
  int all = 0, lists = 0, disabled = 0;
  for (const auto& j : jobs) {
    // Counts jobs that back up all guests but exclude some.
    all += j.value("all", 0) == 1 && j.contains("exclude") ? 1 : 0;
    lists += j.contains("vmid") ? 1 : 0;
    if (j.contains("pool")) jobPools.insert(j["pool"].get<std::string>());
    // A missing enabled field counts as enabled; only an explicit 0 counts as disabled.
    if (j.value("enabled", 1) == 0) ++disabled;
    else enabledOnly.push_back(j);
  }
  EXPECT_EQ(all, 1);
  EXPECT_EQ(lists, 2);
  EXPECT_EQ(disabled, 1);
  EXPECT_EQ(jobPools, (std::set<std::string>{"prod", "dev", "infra"}));
  // The list of guests without a backup is already non-empty with the disabled job in place.
  const size_t uncovered = sim.Get("/cluster/backup-info/not-backed-up").size();
  EXPECT_GT(uncovered, 0u);
  // With the disabled job removed, the guests only it covered join the list, so the disabled job
  // was counted as coverage before.
  sim.Ctl("POST", "/cluster", {{"backup_jobs", enabledOnly}});
  EXPECT_GT(sim.Get("/cluster/backup-info/not-backed-up").size(), uncovered);

  // Replication with and without a rate, one job disabled; a bandwidth limit.
  int rated = 0, unrated = 0, off = 0;
  for (const auto& j : sim.Get("/cluster/replication")) {
    (j.contains("rate") ? rated : unrated)++;
    // disable defaults to 0, so the sum counts the disabled jobs.
    off += j.value("disable", 0);
  }
  EXPECT_GT(rated, 0);
  EXPECT_GT(unrated, 0);
  EXPECT_EQ(off, 1);
  EXPECT_TRUE(sim.Get("/cluster/options")["bwlimit"].is_string());
}

TEST(PvesimGenerate, BadArgumentsAreRefused) {
  // A non-numeric count, an unknown flag, a flag missing its value and a negative pool count must
  // each exit with 2 and a message.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--guests", "many"}, {"--frobs", "1"}, {"--nodes"}, {"--zfs-pools", "-1"}}) {
    auto r = generate(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
}  // namespace korvane::testing
