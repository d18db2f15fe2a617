// Running a set: which checks run, their errors, and how the run shares and
// spreads the cluster questions.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

#include "advice/checks.h"
#include "advice/shared.h"
#include "helpers.h"
#include "support/fake_client.h"

namespace korvane::advice {
namespace {

using namespace testing_helpers;
using testing::FakeClient;

// Bytes in one GiB, 2^30 = 1073741824; every memory size below is a whole multiple of it.
constexpr int64_t kGiB = int64_t{1} << 30;

// No memo and width 1: each check asks the cluster for itself. This gives the literal call counts
// in Sharing.EachQuestionOncePerRun and the baseline that shared runs must match.
const Sharing kPlain{false, 1};

// Three nodes (one offline), three pools on the two online ones, something
// for every check to find.
void SmallCluster(FakeClient& fake) {
  // node3 is offline, so its pool added below is never asked for. Each run asks the pool lists of
  // node1 and node2 only (ZFSPools 2) and three pool states: tank and rpool on node1, tank on
  // node2.
  fake.nodes = {OnlineNode("node1", 16 * kGiB), OnlineNode("node2", 16 * kGiB), {"node3", "offline", 16 * kGiB, 0}};
  // Guest 101 promises 15 GiB of node1's 16 GiB, which is the memory_overcommit finding at 93 %
  // (15/16 = 93.75, shown as 93).
  fake.guests = {{101, "node1", "web", proxmox::kQemu, 15 * kGiB, "running", 0, ""},
                 {102, "node2", "", proxmox::kLxc, kGiB, "running", 0, ""}};
  // Only 102 is listed as not backed up. Its finding names node2 although this entry carries no
  // node, so the check takes the node from the guest list.
  fake.notBackedUp = {Guest(102, "", proxmox::kLxc)};
  // A job that is off and names VM 101. 101 is not in notBackedUp yet still gets a backup_coverage
  // finding, so a disabled job does not count as cover.
  proxmox::BackupJob off;
  off.Enabled = "0";
  off.VMID = "\"101\"";
  fake.backupJobs = {off};
  // The one replication job; it yields the "läuft ungebremst" finding for 101-0.
  fake.replicationJobs = {{"101-0", 101, "node1", "node2", "*/15", "", ""}};
  // Puts each pool into both maps a run reads: the node's pool list, and the state keyed by node
  // and pool name. This keeps ZFSPools and ZFSPoolStatus consistent with each other.
  auto add = [&](const std::string& node, proxmox::ZFSStatus status) {
    fake.zfsPools[node].push_back({status.Name, "ONLINE", 0, 0, 0});
    fake.zfsStatus[{node, status.Name}] = std::move(status);
  };
  // A lone disk straight under the pool vdev, with two checksum errors. It gives one zfs_health
  // finding (the counts print as L/S/P from read, write and checksum) and the only zfs_redundancy
  // finding.
  add("node1", Pool("tank", {Disk("sda", 0, 0, 2)}));
  // A mirror whose sdb has one read error (L1). Being mirrored it has redundancy, but together
  // with tank it makes node1's summary over several pools.
  add("node1", Pool("rpool", {Group("mirror-0", {Disk("sdb", 1), Disk("sdc")})}));
  // A clean mirror: nothing to find.
  add("node2", Pool("tank", {Group("mirror-0", {Disk("sdd"), Disk("sde")})}));
  // On the offline node3, so no check reaches it.
  add("node3", Pool("tank", {Disk("sdf")}));
}

// Turns errors into their texts, so runs can be compared by what they report.
std::vector<std::string> Messages(const std::vector<base::Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.Message());
  return out;
}

TEST(Run, AllChecksOnTheSmallCluster) {
  FakeClient fake;
  SmallCluster(fake);
  // An empty section turns every check on. Findings come grouped by check: backup_coverage,
  // bandwidth_limits, replication_rate, zfs_health, zfs_redundancy, memory_overcommit.
  Outcome out = MustBuild("").Run({}, fake);
  EXPECT_TRUE(out.Errors.empty());
  EXPECT_EQ(Subjects(out.Findings), (std::vector<std::string>{
                                        "Container 102 auf node2",
                                        "VM 101 (web) auf node1",
                                        "Es ist keine einzige Bandbreitengrenze gesetzt",
                                        "Replikationsauftrag 101-0 (node1 → node2) läuft ungebremst",
                                        "Pool tank auf node1: Fehlerzähler an sda (L0/S0/P2)",
                                        "Pool rpool auf node1: Fehlerzähler an sdb (L1/S0/P0)",
                                        "node1: Fehlerzähler auf mehreren Pools (tank, rpool)",
                                        "Pool tank auf node1 hat keine Redundanz",
                                        "node1: laufende Gäste haben 15.0 GiB von 16.0 GiB zugesagt (93 %)",
                                    }));
}

// Names and texts from the cluster reach the subjects only as base::SafeText
// leaves them: no line end, escape sequence, NUL or broken UTF-8 gets through.
TEST(Run, ClusterTextInSubjectsIsMadeSafe) {
  // Holds CR/LF line ends, an escape sequence, a NUL, a lone 0xC3 lead byte followed by the first
  // byte of U+0085, and U+0085 itself. The NUL is appended as a char because inside a literal it
  // would end the C string.
  const std::string raw = std::string("x\r\n.\r\n\x1b[2J") + '\0' + "\xc3" + "\u0085";
  const std::string f = "\uFFFD";
  // CR, LF, ESC, NUL, the broken byte and U+0085 each become one U+FFFD, while the printable "."
  // and "[2J" stay. That gives: x, two for \r\n, ".", two more, one for ESC, "[2J", then three.
  const std::string safe = "x" + f + f + "." + f + f + f + "[2J" + f + f + f;

  FakeClient fake;
  // node1 has no memory size, so only the node with the raw name gets a memory finding; it hosts
  // the guest whose name is raw too.
  fake.nodes = {OnlineNode("node1"), OnlineNode("n" + raw, 16 * kGiB)};
  fake.guests = {{101, "n" + raw, raw, proxmox::kQemu, 15 * kGiB, "running", 0, ""}};
  fake.notBackedUp = {Guest(101, "")};
  fake.replicationJobs = {{raw, 101, raw, raw, "*/15", "", ""}};
  // The disk name starts with /dev/, yet the subject shows only the cleaned rest, so that prefix
  // is dropped before display.
  proxmox::ZFSStatus pool = Pool("tank", {Disk("/dev/" + raw, 0, 0, 1)});
  // A state other than ONLINE and an error text both go into the subject, each made safe.
  pool.State = raw;
  pool.Errors = raw;
  fake.zfsPools["node1"] = {{"tank", "ONLINE", 0, 0, 0}};
  fake.zfsStatus[{"node1", "tank"}] = pool;

  // These two checks are off to keep the list to the four subjects that carry cluster text. tank's
  // lone disk would otherwise add a redundancy finding.
  Outcome out = MustBuild("bandwidth_limits: off\nzfs_redundancy: off\n").Run({}, fake);
  EXPECT_TRUE(out.Errors.empty());
  EXPECT_EQ(Subjects(out.Findings), (std::vector<std::string>{
                                        "VM 101 (" + safe + ") auf n" + safe,
                                        "Replikationsauftrag " + safe + " (" + safe + " → " + safe + ") läuft ungebremst",
                                        "Pool tank auf node1: Zustand " + safe + "; " + safe + "; Fehlerzähler an " +
                                            safe + " (L0/S0/P1)",
                                        "n" + safe + ": laufende Gäste haben 15.0 GiB von 16.0 GiB zugesagt (93 %)",
                                    }));
}

// A check that walks guests or jobs looks at the stop between them: a stop
// that comes with the cluster's last answer ends it without findings.
TEST(Run, ChecksThatWalkGuestsOrJobsSeeTheStop) {
  struct Case {
    const char* check;
    const char* lastQuestion;
  };
  // Each check is paired with the cluster question it asks last, so the stop arrives only after
  // all its data is in.
  const Case cases[] = {
      {"backup_coverage", "BackupJobs"},
      {"replication_rate", "ReplicationJobs"},
      {"memory_overcommit", "ListGuests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    FakeClient fake;
    SmallCluster(fake);
    std::stop_source source;
    // Requests the stop from inside that question. The answer still comes back, so only the
    // check's own look at the token can end it.
    fake.onCall[c.lastQuestion] = [&] { source.request_stop(); };
    // The check runs by itself, without a Set, so no warm-up or memo takes part.
    auto found = CheckOf(MustBuild(""), c.check).Run(source.get_token(), fake);
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(found.error().IsStopped());
    EXPECT_EQ(found.error().Message(), "abgebrochen");
  }
}

TEST(Run, ChecksThatAreOffAskNothing) {
  const char* const allOff =
      "backup_coverage: off\nbandwidth_limits: off\nreplication_rate: off\nzfs_health: off\nzfs_redundancy: off\n"
      "memory_overcommit: off\n";
  struct Case {
    const char* name;
    const char* node;
    std::map<std::string, int> calls;
  };
  // The node section turns one check back on over the top-level off. zfs_redundancy alone asks the
  // node list once, the pool lists of the two online nodes and the three pool states.
  const Case cases[] = {
      {"all off", "", {}},
      {"bandwidth only", "bandwidth_limits: report\n", {{"GetOptions", 1}}},
      {"memory only", "memory_overcommit: report\n", {{"Nodes", 1}, {"ListGuests", 1}}},
      {"one zfs check", "zfs_redundancy: report\n", {{"Nodes", 1}, {"ZFSPools", 2}, {"ZFSPoolStatus", 3}}},
      {"backup only", "backup_coverage: report\n", {{"NotBackedUp", 1}, {"ListGuests", 1}, {"BackupJobs", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set set = MustBuild(allOff, c.node);
    // Default and plain sharing must give the same counts. With one check running nothing can be
    // shared, and nothing is asked for the checks that are off.
    for (Sharing sharing : {Sharing{}, kPlain}) {
      FakeClient fake;
      SmallCluster(fake);
      set.Run({}, fake, sharing);
      EXPECT_EQ(fake.calls, c.calls);
    }
  }
}

TEST(Run, AFailingCheckLeavesTheOthers) {
  FakeClient fake;
  SmallCluster(fake);
  // Each failure hits only the check that asks that question. Errors carry the prefix "prüfung
  // <check>: " and come in check order.
  fake.failures["GetOptions"] = "rechenzentrums-einstellungen abrufen: weg";
  fake.failures["ReplicationJobs"] = "replikationsaufträge abrufen: weg";
  Outcome out = MustBuild("").Run({}, fake);
  EXPECT_EQ(Messages(out.Errors), (std::vector<std::string>{
                                      "prüfung bandwidth_limits: rechenzentrums-einstellungen abrufen: weg",
                                      "prüfung replication_rate: replikationsaufträge abrufen: weg",
                                  }));
  // The nine findings of the full run, less the bandwidth one and the replication one; the rest
  // still start with backup_coverage and end with memory_overcommit.
  EXPECT_EQ(out.Findings.size(), 7u);
  EXPECT_EQ(out.Findings.front().Check, "backup_coverage");
  EXPECT_EQ(out.Findings.back().Check, "memory_overcommit");
}

TEST(Sharing, EachQuestionOncePerRun) {
  // With sharing every question is asked once. ZFSPools 2 and ZFSPoolStatus 3 are the distinct
  // questions: one per online node and one per pool there.
  const std::map<std::string, int> once{{"BackupJobs", 1},  {"GetOptions", 1},      {"ListGuests", 1},
                                        {"Nodes", 1},       {"NotBackedUp", 1},     {"ReplicationJobs", 1},
                                        {"ZFSPools", 2},    {"ZFSPoolStatus", 3}};
  // Each check on its own: three node lists, two guest lists, the pools twice.
  const std::map<std::string, int> literal{{"BackupJobs", 1}, {"GetOptions", 1}, {"ListGuests", 2},
                                           {"Nodes", 3},      {"NotBackedUp", 1}, {"ReplicationJobs", 1},
                                           {"ZFSPools", 4},   {"ZFSPoolStatus", 6}};
  struct Case {
    const char* name;
    Sharing sharing;
    std::map<std::string, int> calls;
  };
  // The memo alone at width 1 already brings every question down to one, and a wider width must
  // add none.
  const Case cases[] = {
      {"default", Sharing{}, once},
      {"memo without warm-up", Sharing{true, 1}, once},
      {"wider", Sharing{true, 16}, once},
      {"plain", kPlain, literal},
  };
  Set set = MustBuild("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient fake;
    SmallCluster(fake);
    set.Run({}, fake, c.sharing);
    EXPECT_EQ(fake.calls, c.calls);
    // A new run asks again.
    set.Run({}, fake, c.sharing);
    // The second run doubles the count, so answers are not kept from one run to the next.
    EXPECT_EQ(fake.calls.at("Nodes"), 2 * c.calls.at("Nodes"));
  }
}

TEST(Sharing, SameOutcomeAsThePlainRun) {
  // The empty name means no failure; every other entry makes that one question fail.
  const char* const failing[] = {"",           "Nodes",           "ListGuests", "NotBackedUp", "BackupJobs",
                                 "GetOptions", "ReplicationJobs", "ZFSPools",   "ZFSPoolStatus"};
  Set set = MustBuild("");
  for (const char* operation : failing) {
    SCOPED_TRACE(operation);
    auto run = [&](Sharing sharing) {
      FakeClient fake;
      SmallCluster(fake);
      // *operation is false only for the empty name.
      if (*operation) fake.failures[operation] = std::string(operation) + " abrufen: weg";
      return set.Run({}, fake, sharing);
    };
    Outcome shared = run(Sharing{});
    Outcome plain = run(kPlain);
    EXPECT_EQ(shared.Findings, plain.Findings);
    EXPECT_EQ(Messages(shared.Errors), Messages(plain.Errors));
    // Errors come exactly when a question fails, so every question listed is used by some check.
    EXPECT_EQ(shared.Errors.empty(), !*operation);
  }
  // A pool state that cannot be read fails both ZFS checks with the same text.
  FakeClient fake;
  SmallCluster(fake);
  // Removing the state makes that one pool question fail.
  fake.zfsStatus.erase({"node2", "tank"});
  Outcome out = set.Run({}, fake);
  EXPECT_EQ(Messages(out.Errors), (std::vector<std::string>{
                                      "prüfung zfs_health: zfs-pool tank auf node2 abrufen: gibt es nicht",
                                      "prüfung zfs_redundancy: zfs-pool tank auf node2 abrufen: gibt es nicht",
                                  }));
  // Only three state questions although two checks read them: the failed answer is kept and handed
  // to the second check, not asked again.
  EXPECT_EQ(fake.calls["ZFSPoolStatus"], 3);
}

// A cluster that counts the calls in flight. Pool state questions are let
// through one at a time, oldest first, and only while width of them are
// waiting (or once every pool state question has started): a run that asks
// up to width at once keeps going, one that asks more piles them up here. The
// wait is bounded only so that a run asking one at a time cannot hang the test.
class CountingCluster final : public proxmox::Cluster {
 public:
  // statuses is how many pool state questions the run will ask in all. expected is the token given
  // to Run, so the calls can be checked against it.
  CountingCluster(FakeClient& data, int width, int statuses, std::stop_token expected)
      : data_(data), width_(width), statuses_(statuses), expected_(std::move(expected)) {}

  int maxInFlight() const { return maxInFlight_; }
  bool sawOtherToken() const { return sawOtherToken_; }

  // Each override forwards to the fake data through call; only the pool state question passes the
  // gate.
  base::Result<std::vector<proxmox::Guest>> ListGuests(std::stop_token stop) override {
    return call(stop, false, [&] { return data_.ListGuests(stop); });
  }
  base::Result<std::vector<proxmox::Node>> Nodes(std::stop_token stop) override {
    return call(stop, false, [&] { return data_.Nodes(stop); });
  }
  base::Result<std::vector<proxmox::Guest>> NotBackedUp(std::stop_token stop) override {
    return call(stop, false, [&] { return data_.NotBackedUp(stop); });
  }
  base::Result<std::vector<proxmox::BackupJob>> BackupJobs(std::stop_token stop) override {
    return call(stop, false, [&] { return data_.BackupJobs(stop); });
  }
  base::Result<proxmox::Options> GetOptions(std::stop_token stop) override {
    return call(stop, false, [&] { return data_.GetOptions(stop); });
  }
  base::Result<std::vector<proxmox::ReplicationJob>> ReplicationJobs(std::stop_token stop) override {
    return call(stop, false, [&] { return data_.ReplicationJobs(stop); });
  }
  base::Result<proxmox::ZFSStatus> ZFSPoolStatus(std::stop_token stop, const std::string& node,
                                                 const std::string& pool) override {
    return call(stop, true, [&] { return data_.ZFSPoolStatus(stop, node, pool); });
  }
  base::Result<std::vector<proxmox::ZFSPool>> ZFSPools(std::stop_token stop, const std::string& node) override {
    return call(stop, false, [&] { return data_.ZFSPools(stop, node); });
  }

 private:
  // Counts the call in under the lock and holds gated calls at the gate. It then asks outside the
  // lock, so answers run side by side, and counts the call out afterwards.
  template <class F>
  std::invoke_result_t<F> call(const std::stop_token& stop, bool gated, F&& ask) {
    {
      std::unique_lock lock(mu_);
      // std::stop_token compares equal only when both share the same stop state, so this catches a
      // question asked with any token other than the run's.
      if (stop != expected_) sawOtherToken_ = true;
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      if (gated) {
        // Tickets number the gated calls in the order they start; the gate lets them out in that
        // order.
        const int ticket = statusesStarted_++;
        ++waiting_;
        // Wakes earlier waiters, since their condition depends on waiting_.
        changed_.notify_all();
        auto open = [&] {
          // Open when the wait has timed out once, or when all statuses have started (no more can
          // join, so holding would deadlock). It is also open when this call is the oldest waiter
          // and width calls are waiting. With width 2, ticket 0 waits for ticket 1; ticket 1 then
          // waits for ticket 2.
          return gaveUp_ || statusesStarted_ == statuses_ || (ticket == nextTicket_ && waiting_ >= width_);
        };
        // On timeout gaveUp_ opens the gate for every later call as well. A run asking one at a
        // time then finishes slowly with maxInFlight 1 and fails the assertion instead of hanging.
        if (!changed_.wait_for(lock, std::chrono::seconds(20), open)) gaveUp_ = true;
        --waiting_;
        // Advances the turn even when the call left by timeout or because all had started.
        ++nextTicket_;
        changed_.notify_all();
      }
    }
    // Asked outside the lock, so other calls can enter and be counted while this one is answered.
    auto answer = ask();
    std::lock_guard lock(mu_);
    --inFlight_;
    changed_.notify_all();
    return answer;
  }

  FakeClient& data_;
  const int width_;
  const int statuses_;
  const std::stop_token expected_;
  std::mutex mu_;
  std::condition_variable changed_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  // Gated calls started so far, which is also the next ticket to hand out.
  int statusesStarted_ = 0;
  int waiting_ = 0;
  // The ticket whose turn it is to leave the gate.
  int nextTicket_ = 0;
  bool gaveUp_ = false;
  bool sawOtherToken_ = false;
};

TEST(Sharing, AsksUpToParallelAtOnce) {
  // Three online nodes with four pools each.
  auto wideCluster = [](FakeClient& fake) {
    SmallCluster(fake);
    // All three nodes are online here, unlike in SmallCluster.
    fake.nodes = {OnlineNode("node1", 16 * kGiB), OnlineNode("node2", 16 * kGiB), OnlineNode("node3", 16 * kGiB)};
    fake.zfsPools.clear();
    fake.zfsStatus.clear();
    for (const char* node : {"node1", "node2", "node3"}) {
      for (const char* pool : {"tank", "rpool", "data", "fast"}) {
        fake.zfsPools[node].push_back({pool, "ONLINE", 0, 0, 0});
        // Twelve pools, each a lone disk with one checksum error, so the state questions far
        // outnumber any width tested.
        fake.zfsStatus[{node, pool}] = Pool(pool, {Disk("sda", 0, 0, 1)});
      }
    }
  };
  Set set = MustBuild("");
  FakeClient plainData;
  wideCluster(plainData);
  // The plain run's findings are the reference that the gated runs must match.
  const Outcome plain = set.Run({}, plainData, kPlain);

  for (int parallel : {2, 4}) {
    SCOPED_TRACE(parallel);
    FakeClient data;
    wideCluster(data);
    std::stop_source source;
    // 12 = three nodes × four pools; with the memo on, each state is asked once.
    CountingCluster cluster(data, parallel, 12, source.get_token());
    Outcome out = set.Run(source.get_token(), cluster, Sharing{true, parallel});
    // The gate forces at least parallel calls at once, so equality also shows that no more than
    // parallel ran together.
    EXPECT_EQ(cluster.maxInFlight(), parallel);
    // Every question is asked with the token passed to Run.
    EXPECT_FALSE(cluster.sawOtherToken());
    EXPECT_EQ(out.Findings, plain.Findings);
    EXPECT_TRUE(out.Errors.empty());
  }
}

// Stops the run during the node list question; then answers as the real
// clients do once stopped.
class StoppingCluster final : public FakeClient {
 public:
  // Public, so the test can hand its token to Run.
  std::stop_source source;
  base::Result<std::vector<proxmox::Node>> Nodes(std::stop_token stop) override {
    // Stops first and then answers normally, so the node list still arrives.
    source.request_stop();
    return FakeClient::Nodes(stop);
  }
  base::Result<std::vector<proxmox::ZFSPool>> ZFSPools(std::stop_token stop, const std::string& node) override {
    // After the stop the pool list fails at once; it is still counted, so the test sees it was
    // asked.
    if (stop.stop_requested()) {
      ++calls["ZFSPools"];
      return base::Fail("zfs-pools von " + node + " abrufen: angehalten");
    }
    return FakeClient::ZFSPools(stop, node);
  }
};

TEST(Sharing, NoQuestionStartsAfterAStop) {
  StoppingCluster cluster;
  SmallCluster(cluster);
  Set set = MustBuild("backup_coverage: off\nbandwidth_limits: off\nreplication_rate: off\n");
  Outcome out = set.Run(cluster.source.get_token(), cluster);
  // The warm-up asked for no pool list; the first check's question failed and
  // the second reads that failure. The third has its answers but sees the
  // stop between the guests.
  EXPECT_EQ(cluster.calls["ZFSPools"], 1);
  // The failed pool list leaves no pool to ask about, so no state question starts.
  EXPECT_EQ(cluster.calls["ZFSPoolStatus"], 0);
  EXPECT_EQ(Messages(out.Errors), (std::vector<std::string>{
                                      "prüfung zfs_health: zfs-pools von node1 abrufen: angehalten",
                                      "prüfung zfs_redundancy: zfs-pools von node1 abrufen: angehalten",
                                      "prüfung memory_overcommit: abgebrochen",
                                  }));
}

TEST(Memo, AsksOnceForManyAskersAndKeepsErrors) {
  FakeClient fake;
  SmallCluster(fake);
  fake.failures["Nodes"] = "nodes abrufen: weg";
  // The memo wraps the fake; asks with other arguments are separate questions.
  Memo memo(fake);
  std::vector<base::Result<proxmox::ZFSStatus>> answers(8);
  {
    // The jthreads join when the vector leaves the block, so all eight answers are written before
    // they are read.
    std::vector<std::jthread> askers;
    for (auto& answer : answers) {
      askers.emplace_back([&] { answer = memo.ZFSPoolStatus({}, "node1", "rpool"); });
    }
  }
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Name, "rpool");
  }
  // Eight concurrent askers, yet only one real question.
  EXPECT_EQ(fake.calls["ZFSPoolStatus"], 1);
  // Other arguments are another question.
  EXPECT_EQ(memo.ZFSPoolStatus({}, "node1", "tank")->Name, "tank");
  EXPECT_EQ(fake.calls["ZFSPoolStatus"], 2);

  // A failed answer is kept too: both asks return the same error after a single call.
  for (int i = 0; i < 2; ++i) {
    auto nodes = memo.Nodes({});
    ASSERT_FALSE(nodes.has_value());
    EXPECT_EQ(nodes.error().Message(), "nodes abrufen: weg");
  }
  EXPECT_EQ(fake.calls["Nodes"], 1);
}

TEST(Memo, AQuestionThatThrowsIsAskedAgain) {
  // Throws on its first node list question.
  class Throwing final : public FakeClient {
   public:
    base::Result<std::vector<proxmox::Node>> Nodes(std::stop_token stop) override {
      // Throws on the first try only.
      if (++tries == 1) throw std::runtime_error("kaputt");
      return FakeClient::Nodes(stop);
    }
    int tries = 0;
  } cluster;
  cluster.nodes = {OnlineNode("node1")};
  Memo memo(cluster);
  // A throw passes through the memo and leaves nothing stored, so the next ask reaches the
  // cluster.
  EXPECT_THROW((void)memo.Nodes({}), std::runtime_error);
  auto nodes = memo.Nodes({});
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(nodes->size(), 1u);
  EXPECT_EQ(cluster.tries, 2);

  // In the warm-up the throw is swallowed; the check asks again.
  Throwing again;
  SmallCluster(again);
  Outcome out = MustBuild("").Run({}, again);
  EXPECT_TRUE(out.Errors.empty());
  // Two tries: one in the warm-up, one by the first check that needs the node list. Later checks
  // read the stored list.
  EXPECT_EQ(again.tries, 2);
  // The same nine findings as in Run.AllChecksOnTheSmallCluster.
  EXPECT_EQ(out.Findings.size(), 9u);
}

}  // namespace
}  // namespace korvane::advice
