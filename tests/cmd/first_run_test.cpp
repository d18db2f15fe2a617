// What a run makes sure of before it starts: that the nodes it names are the
// cluster's, and that no other run works on the same state file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "cmd/lock.h"
#include "cmd/nodecheck.h"
#include "support/fake_client.h"
#include "support/temp_dir.h"

namespace korvane::cmd {
namespace {

using ::testing::HasSubstr;
using korvane::testing::FakeClient;

// Loads text after a minimal defaults profile, with the host name fixed so that pve1 is the own
// node; each case supplies mode, node and report settings.
config::Config load(const std::string& text) {
  config::Environment env;
  env.Hostname = [] { return base::Result<std::string>("pve1.example.com"); };
  env.Getenv = [](const std::string&) { return std::string(); };
  auto cfg = config::LoadText("defaults: {iops: 100}\n" + text, env);
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return std::move(*cfg);
}

TEST(NodeCheckTest, OwnNodeMustBeInAReadableListAndAForeignReportNodeIsNamed) {
  const std::string report = "report: {mode: report, node: pve9, every: 24h}\n";
  // listFails makes the node list query fail; withReport says whether the report's node is looked
  // at.
  struct Case {
    std::string name;
    std::string config;
    bool listFails;
    bool withReport;
    std::string error;  // empty: the run goes on
    // Empty: nothing may be logged at all. Otherwise the log must contain this text.
    std::string log;
  } cases[] = {
      {"host name is a node", "", false, true, "", ""},
      {"node not in the cluster", "node: pve9\n", false, true,
       "der eigene node \"pve9\" ist nicht im cluster (nodes: pve1, pve2, pve3); node setzen oder only_own_node: false",
       ""},
      {"whole cluster: any node", "mode: api\nnode: pve9\napi: {url: u, token_id: t, token_secret: s}\n", false, true,
       "", ""},
      {"list unreadable", "node: pve9\n", true, true, "",
       "level=WARN msg=\"node-liste nicht lesbar, node-namen ungeprüft\" fehler=\"nodes abrufen: gesperrt\""},
      {"report node foreign", report, false, true, "", "level=WARN msg=\"report.node \\\"pve9\\\" ist nicht im cluster\""},
      {"report node foreign, sweep", report, false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient cluster;
    // The names are given out of order; the error message lists them sorted.
    for (const std::string name : {"pve3", "pve1", "pve2"}) cluster.nodes.push_back({name, "online", 0, 0});
    // With the node list unreadable, an own node that may be foreign is only warned about, and the
    // run goes on.
    if (c.listFails) cluster.failures["Nodes"] = "nodes abrufen: gesperrt";
    auto sink = std::make_shared<logging::MemorySink>();
    const logging::Logger log(sink, logging::Level::Info);
    // In the sweep case, withReport is false, so the foreign report node goes unmentioned.
    auto checked = CheckNodes({}, load(c.config), cluster, log, c.withReport);
    EXPECT_EQ(checked ? "" : checked.error().Message(), c.error);
    if (c.log.empty()) {
      EXPECT_EQ(sink->Text(), "");
    } else {
      EXPECT_THAT(sink->Text(), HasSubstr(c.log));
    }
  }
}

// Two locks on one path within one process: the second is refused while the first lives, and a
// third one succeeds once both are destroyed.
TEST(RunLockTest, ASecondRunIsRefusedWithTheHoldersPidUntilTheFirstEnds) {
  testing::TempDir dir;
  // The lock file lies beside the state file with .lock appended; its directory neu need not exist
  // yet.
  const auto path = LockPathFor(dir / "neu" / "state.json");
  EXPECT_EQ(path, dir / "neu" / "state.json.lock");
  {
    RunLock first;
    ASSERT_TRUE(first.Take(path));  // the directory is made
    RunLock second;
    auto refused = second.Take(path);
    ASSERT_FALSE(refused);
    // The message carries this process's pid, because the holder is the first lock in the same
    // process.
    EXPECT_EQ(refused.error().Message(),
              "korvane läuft bereits (pid " + std::to_string(::getpid()) + ", sperre " + path.string() + ")");
  }
  // Both earlier locks went out of scope, which releases the file.
  RunLock again;
  EXPECT_TRUE(again.Take(path));
}

}  // namespace
}  // namespace korvane::cmd
