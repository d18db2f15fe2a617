// -check's output and outcome, against an in-memory cluster.
#include "cmd/checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "support/fake_client.h"
#include "support/files.h"
#include "support/prose.h"
#include "support/temp_dir.h"

namespace korvane::cmd {
namespace {

using korvane::testing::FakeClient;
using korvane::testing::MaskProse;
using korvane::testing::ReadFile;
using korvane::testing::TempDir;

// Loads a local-mode configuration with a minimal defaults profile, followed by the caller's
// advice text. The host name is fixed so that pve1 is the own node, and every environment variable
// reads as empty.
config::Config load(const std::string& advice) {
  config::Environment env;
  env.Hostname = [] { return base::Result<std::string>("pve1.example.com"); };
  env.Getenv = [](const std::string&) { return std::string(); };
  auto cfg = config::LoadText("mode: local\ndefaults: {iops: 100}\n" + advice, env);
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return std::move(*cfg);
}

// Builds a guest with only the fields these checks look at: id, node, name and kind.
proxmox::Guest guest(int64_t vmid, const std::string& node, const std::string& name, const proxmox::Kind& kind) {
  proxmox::Guest g;
  g.VMID = vmid;
  g.Node = node;
  g.Name = name;
  g.Kind = kind;
  return g;
}

// A cluster with nothing to find.
void keepWell(FakeClient& c) { c.options.BandwidthLimits = {{"default", "\"102400\""}}; }

// Gives runChecks real FILE streams backed by two files in a temporary directory; Out and Err read
// the files back. dir is declared first because members are initialised in declaration order, and
// out and err need the directory to exist.
struct Streams {
  TempDir dir;
  std::FILE* out = std::fopen((dir / "out").c_str(), "w");
  std::FILE* err = std::fopen((dir / "err").c_str(), "w");
  ~Streams() {
    std::fclose(out);
    std::fclose(err);
  }
  std::string Out() { return ReadFile(dir / "out"); }
  std::string Err() { return ReadFile(dir / "err"); }
};

// Two guests lack a backup and the single pool has one vdev with a single child, which gives three
// findings in two groups. keepWell sets a bandwidth limit, so that check adds nothing.
TEST(ChecksTest, TwoGroupsReadLineByLine) {
  FakeClient c;
  keepWell(c);
  c.guests = {guest(101, "node2", "web01", "qemu"), guest(205, "node1", "", "lxc")};
  // These entries carry no node; the node in the printed lines comes from c.guests.
  c.notBackedUp = {guest(101, "", "web01", "qemu"), guest(205, "", "", "lxc")};
  c.nodes = {proxmox::Node{"node1", "online", 1, 0}};
  c.zfsPools["node1"] = {proxmox::ZFSPool{"tank", "ONLINE", 0, 0, 0}};
  proxmox::ZFSStatus tank;
  tank.Name = "tank";
  tank.State = "ONLINE";
  tank.Errors = "No known data errors";
  tank.Children = {proxmox::ZFSVdev{"tank", "ONLINE", 0, 0, 0, 0, {proxmox::ZFSVdev{"sda", "ONLINE", 0, 0, 0, 1, {}}}}};
  c.zfsStatus[{"node1", "tank"}] = tank;

  Streams s;
  // With no flags, every check runs. A guest without a name prints without parentheses. After
  // MaskProse, reasons and actions appear as an ellipsis, so only the layout is compared.
  ASSERT_TRUE(runChecks({}, load(""), c, s.out, s.err));
  // The wording of reasons and actions is the expected output file's (e2e).
  EXPECT_EQ(MaskProse(s.Out()),
            "3 Befund(e):\n"
            "\n"
            "backup_coverage\n"
            "  - VM 101 (web01) auf node2\n"
            "  - Container 205 auf node1\n"
            "\n"
            "  Warum:   …\n"
            "  Was tun: …\n"
            "\n"
            "zfs_redundancy\n"
            "  - Pool tank auf node1 hat keine Redundanz\n"
            "\n"
            "  Warum:   …\n"
            "  Was tun: …\n");
  // Nothing goes to the error stream when every check could run.
  EXPECT_EQ(s.Err(), "");
}

// With nothing to report, the whole output is one fixed line.
TEST(ChecksTest, NothingFoundIsOneLine) {
  FakeClient c;
  keepWell(c);
  Streams s;
  ASSERT_TRUE(runChecks({}, load(""), c, s.out, s.err));
  EXPECT_EQ(s.Out(), "Keine Befunde — alles Geprüfte sieht gut aus.\n");
}

// No keepWell here: with every check off, the cluster is never consulted.
TEST(ChecksTest, AllChecksOffAskNothing) {
  FakeClient c;
  Streams s;
  ASSERT_TRUE(runChecks({}, load("advice: {backup_coverage: off, bandwidth_limits: off, replication_rate: off, "
                                 "zfs_health: off, zfs_redundancy: off, memory_overcommit: off}\n"),
                        c, s.out, s.err));
  EXPECT_EQ(s.Out(), "Keine Befunde — alles Geprüfte sieht gut aus.\n");
  // The fake client records every query it gets; none was made.
  EXPECT_TRUE(c.calls.empty());
}

TEST(ChecksTest, AFailingCheckPrintsNoFindingAtAll) {
  FakeClient c;  // no bandwidth limit: a finding that must not be printed
  c.guests = {guest(101, "node2", "web01", "qemu")};
  // Only the replication jobs query fails; the missing bandwidth limit would otherwise have been a
  // finding.
  c.failures["ReplicationJobs"] = "replikationsaufträge abrufen: 500 kaputt";
  Streams s;
  auto status = runChecks({}, load(""), c, s.out, s.err);
  ASSERT_FALSE(status);
  // One failed query counts as one of six checks that could not run, and the run's result is an
  // error.
  EXPECT_EQ(status.error().Message(), "1 von 6 prüfung(en) konnten nicht laufen");
  EXPECT_EQ(s.Err(), "nicht geprüft: prüfung replication_rate: replikationsaufträge abrufen: 500 kaputt\n");
  // A failed check withholds the whole findings output, not just its own part.
  EXPECT_EQ(s.Out(), "");
}

TEST(ChecksTest, TheOwnNodesSectionCounts) {
  FakeClient c;
  Streams s;
  // pve1 is the host's node: its section switches the bandwidth check off.
  ASSERT_TRUE(runChecks({}, load("advice: {bandwidth_limits: report}\nnodes:\n  pve1:\n    advice:\n"
                                 "      bandwidth_limits: off\n"),
                        c, s.out, s.err));
  EXPECT_EQ(s.Out(), "Keine Befunde — alles Geprüfte sieht gut aus.\n");
  // The options query, where bandwidth limits are read, was never made.
  EXPECT_EQ(c.calls.count("GetOptions"), 0u);
}

// Builds findings by hand and checks how findingsJSON describes their objects and sums them up.
TEST(ChecksTest, TheJSONDocumentNamesEachObjectInFields) {
  config::Config cfg = load("");
  auto set = cfg.AdviceFor("pve1");
  ASSERT_TRUE(set);
  advice::Object guestWithoutNode;
  guestWithoutNode.Is = advice::Object::Kind::Guest;
  guestWithoutNode.VMID = 120;
  advice::Object nodeWithPools;
  nodeWithPools.Is = advice::Object::Kind::Node;
  nodeWithPools.Node = "node1";
  nodeWithPools.Names = {"tank", "rpool"};
  advice::Outcome outcome;
  outcome.Findings = {
      {"backup_coverage", "VMID 120 steht auf der Ignore-Liste", "w", "a", advice::Severity::Warning,
       guestWithoutNode},
      // a name from the cluster that is no UTF-8 must not cost the document
      {"zfs_health", "node1: Fehlerzähler auf mehreren Pools \xff", "w", "a", advice::Severity::Critical, nodeWithPools},
      {"bandwidth_limits", "Es ist keine einzige Bandbreitengrenze gesetzt", "w", "a"},
  };
  // The reason containing the byte 0xFF must still give a document that parses. The run time is
  // given as whole Unix seconds.
  const auto doc = nlohmann::json::parse(
      findingsJSON(*set, outcome, RunInfo{"1.0", "pve1", base::Time(std::chrono::seconds(1797500000))}));
  // The time is written in UTC with a Z.
  EXPECT_EQ(doc["time"], "2026-12-17T09:33:20Z");
  // Checks appear in their fixed order: backup_coverage first, bandwidth_limits second, zfs_health
  // fourth. A guest without a node gets "node": null.
  EXPECT_EQ(doc["checks"][0]["findings"][0]["object"], nlohmann::json::parse(R"({"kind":"guest","vmid":120,"node":null})"));
  EXPECT_EQ(doc["checks"][3]["findings"][0]["object"],
            nlohmann::json::parse(R"({"kind":"node","node":"node1","pools":["tank","rpool"]})"));
  EXPECT_EQ(doc["checks"][3]["findings"][0]["severity"], "critical");
  // A finding given no object is shown with kind cluster.
  EXPECT_EQ(doc["checks"][1]["findings"][0]["object"], nlohmann::json::parse(R"({"kind":"cluster"})"));
  // The finding without a severity counts among the warnings; worst is the highest severity
  // present.
  EXPECT_EQ(doc["summary"], nlohmann::json::parse(
                                R"({"findings":3,"critical":1,"warning":2,"failed_checks":0,"worst":"critical"})"));
}

}  // namespace
}  // namespace korvane::cmd
