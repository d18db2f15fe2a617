// No guest missed: guests whose task the service never saw (made while it was
// stopped, pushed off the cluster's task list, or failed until their task was
// gone) get their rules from the comparison with the guest list.
#include <signal.h>

#include <random>
#include <regex>
#include <set>

#include "e2e/fixture.h"

namespace korvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The small cluster's guests, there before the first start.
const std::set<int> kBefore = {100, 101, 200, 201, 9000};

class ReconcileEndToEnd : public EndToEnd {
 protected:
  // The fixture's configuration with another poll interval.
  std::string configWith(const std::string& pollInterval, const std::string& extra) {
    const std::string path = writeConfig(extra);
    std::string text = ReadFile(path);
    text.replace(text.find("poll_interval: 1s"), 17, "poll_interval: " + pollInterval);
    WriteFile(path, text);
    return path;
  }
  // The first start of the service takes the guests there as its baseline.
  void firstStart() {
    Process k = start(configWith("1h", ""), "first");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(statePath()).find("known_vmids") != std::string::npos; }))
        << k.Out() << k.Err();
    ASSERT_EQ(k.Stop(), 0);
    nextSecond();  // what is made from now on ends after the mark
  }
  // count guests from 300 up on pve1, then filler tasks until the task list
  // of pve1 keeps only the newest `listed` of their tasks.
  std::vector<int> createWhileStopped(int count, int listed) {
    std::vector<int> made;
    for (int vmid = 300; vmid < 300 + count; ++vmid) {
      sim_.Ctl("POST", "/create", {{"type", "qemu"}, {"node", "pve1"}, {"vmid", vmid},
                                   {"config", {{"scsi0", "local-lvm:vm-" + std::to_string(vmid) + "-disk-0,size=4G"}}}});
      made.push_back(vmid);
    }
    pushOffTaskList(50 - listed);  // the simulator keeps 50 per node
    return made;
  }
  void pushOffTaskList(int tasks) {
    for (int i = 0; i < tasks; ++i) sim_.Ctl("POST", "/task", {{"node", "pve1"}, {"type", "vzdump"}});
  }
  // The guests whose configuration was written.
  std::set<int> written() const {
    std::set<int> vmids;
    static const std::regex guestPath("/qemu/([0-9]+)/config");
    for (const auto& w : sim_.Ctl("GET", "/writes")) {
      std::smatch m;
      const std::string path = w["path"];
      if (w["status"] == 200 && std::regex_search(path, m, guestPath)) vmids.insert(std::stoi(m[1]));
    }
    return vmids;
  }
  bool hasRules(int vmid) const {
    return guest(vmid)["scsi0"].get<std::string>().find("discard=on,mbps_rd=300,mbps_wr=200") != std::string::npos;
  }
  std::set<int> knownInStateFile() const {
    const Json state = Json::parse(ReadFile(statePath()));
    return state["known_vmids"].get<std::set<int>>();
  }
};

// 40 guests made while korvane was stopped, only 15 of their tasks still
// listed: all 40 get their rules in the first poll (the poll interval is an
// hour), none of the guests there before the first start is touched. With
// the comparison switched off only the 15 listed ones are handled, as before.
TEST_F(ReconcileEndToEnd, GuestsMadeWhileStoppedAllGetTheirRulesAtTheStart) {
  for (const std::string interval : {"", "0s"}) {
    SCOPED_TRACE("reconcile_interval: " + interval);
    sim_.Ctl("POST", "/reset");
    std::filesystem::remove_all(dir_ / "state");
    firstStart();
    const std::vector<int> made = createWhileStopped(40, 15);
    std::set<int> listed;
    for (const auto& t : sim_.Get("/cluster/tasks")) {
      if (t["type"] == "qmcreate") listed.insert(std::stoi(t["id"].get<std::string>()));
    }
    ASSERT_EQ(listed.size(), 15u);

    const std::string extra = interval.empty() ? "" : "reconcile_interval: " + interval + "\n";
    Process k = start(configWith("1h", extra), "korvane" + interval);
    if (interval.empty()) {
      ASSERT_TRUE(waitFor(k, "msg=\"abgleich mit der gästeliste\" neu=25 verschwunden=0\n")) << k.Out() << k.Err();
      EXPECT_EQ(written(), std::set<int>(made.begin(), made.end()));
      for (int vmid : made) EXPECT_TRUE(hasRules(vmid)) << vmid;
      EXPECT_EQ(occurrences(k.Out(), "msg=\"gast ohne erfasste aufgabe gefunden, regeln werden geprüft\" node=pve1 "
                                     "art=qemu vmid="),
                25);
      EXPECT_EQ(occurrences(k.Out(), "msg=\"gast fertiggestellt, regeln werden geprüft\""), 15);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return written() == listed; })) << k.Out() << k.Err();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more follows
      EXPECT_EQ(written(), listed);
      EXPECT_THAT(k.Out(), Not(HasSubstr("abgleich")));
    }
    ASSERT_TRUE(WaitUntil([&] { return knownInStateFile().size() == kBefore.size() + written().size(); }));
    EXPECT_EQ(k.Stop(), 0);
    EXPECT_EQ(k.Err(), "");
    for (int vmid : kBefore) EXPECT_FALSE(written().contains(vmid)) << vmid;
  }
}

// The write of guest 170 fails: while its task is listed the task path tries
// it at every poll; once the task has fallen off the list the comparison
// does, and once the write works the guest is handled and known.
TEST_F(ReconcileEndToEnd, FailedGuestIsRetriedByTheComparisonAfterItsTaskIsGone) {
  firstStart();
  Process k = start(configWith("1s", "reconcile_interval: 2s\n"));
  ASSERT_TRUE(waitFor(k, "msg=\"beobachtung gestartet\"")) << k.Err();
  sim_.Ctl("POST", "/faults", {{"method", "PUT"}, {"path", "/nodes/pve1/qemu/170/config"}, {"status", 500},
                                {"reason", "kaputt"}});
  const Json task = sim_.Ctl("POST", "/create", {{"type", "qemu"}, {"node", "pve1"}, {"vmid", 170},
                                                 {"config", {{"scsi0", "local-lvm:vm-170-disk-0,size=4G"}}}})["task"];
  ASSERT_TRUE(waitFor(k, "msg=\"aufgabe nicht verarbeitet\" upid=" + task["upid"].get<std::string>(), 2))
      << k.Out();

  pushOffTaskList(50);
  const std::string failed = "level=ERROR msg=\"gast nicht angepasst\" node=pve1 art=qemu vmid=170 "
                             "fehler=\"konfiguration von qemu 170 schreiben: proxmox antwortete mit 500 kaputt";
  ASSERT_TRUE(waitFor(k, failed, 2)) << k.Out();
  EXPECT_FALSE(knownInStateFile().contains(170));

  sim_.Ctl("DELETE", "/faults");
  ASSERT_TRUE(waitFor(k, "msg=\"konfiguration ergänzt\" node=pve1 art=qemu vmid=170 felder=1\n")) << k.Out();
  ASSERT_TRUE(waitFor(k, "msg=\"abgleich mit der gästeliste\" neu=1 verschwunden=0\n")) << k.Out();
  ASSERT_TRUE(WaitUntil([&] { return knownInStateFile().contains(170); }));
  EXPECT_EQ(k.Stop(), 0);
  EXPECT_TRUE(hasRules(170));
}

// A state file from before the known set existed: the first poll takes the
// guest list as its baseline and touches nothing, however many guests came
// while the service was stopped.
TEST_F(ReconcileEndToEnd, OldStateFileWithoutKnownSetTouchesNothing) {
  createWhileStopped(10, 0);
  const int64_t newest = sim_.Ctl("GET", "/state")["last_endtime"];
  dir_.Write("state/state.json", R"({"last_end_time":)" + std::to_string(newest) + "}");
  Process k = start(configWith("1s", "reconcile_interval: 1s\n"));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(statePath()).find("known_vmids") != std::string::npos; })) << k.Out();
  ASSERT_TRUE(WaitUntil([&] { return sim_.Ctl("GET", "/requests")["by_path"].value("GET /cluster/resources", 0) >= 3; }));
  EXPECT_EQ(k.Stop(), 0);
  EXPECT_TRUE(written().empty());
  EXPECT_THAT(k.Out(), Not(HasSubstr("regeln werden geprüft")));
  std::set<int> all = kBefore;
  for (int vmid = 300; vmid < 310; ++vmid) all.insert(vmid);
  EXPECT_EQ(knownInStateFile(), all);
}

// korvane killed (SIGKILL) at random moments while the comparison writes 40
// guests, one write held 30 ms: the state file never names a guest as known
// that was not written, and after the last start every guest has its rules
// and the known set is exactly the guest list.
TEST_F(ReconcileEndToEnd, KnownSetStaysExactAcrossKills) {
  firstStart();
  const std::vector<int> made = createWhileStopped(40, 0);
  sim_.Ctl("POST", "/faults", {{"method", "PUT"}, {"path", "/nodes/pve1/qemu/"}, {"match", "prefix"}, {"delay_ms", 30}});
  const std::string config = configWith("1s", "reconcile_interval: 1s\n");
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pause(100, 900);
  for (int round = 0; round < 8; ++round) {
    Process k = start(config, "killed" + std::to_string(round));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    k.Signal(SIGKILL);
    k.Wait();
    std::set<int> allowed = kBefore;
    for (int vmid : written()) allowed.insert(vmid);
    for (int vmid : knownInStateFile()) EXPECT_TRUE(allowed.contains(vmid)) << "round " << round << ": " << vmid;
  }
  Process k = start(config, "last");
  ASSERT_TRUE(waitFor(k, "msg=\"beobachtung gestartet\"")) << k.Err();
  ASSERT_TRUE(WaitUntil([&] { return knownInStateFile().size() == kBefore.size() + made.size(); })) << k.Out();
  EXPECT_EQ(k.Stop(), 0);
  std::set<int> all = kBefore;
  for (int vmid : made) {
    all.insert(vmid);
    EXPECT_TRUE(hasRules(vmid)) << vmid;
  }
  EXPECT_EQ(knownInStateFile(), all);
}

}  // namespace
}  // namespace korvane::testing
