// Tasks made through the control endpoint behave like the platform's own:
// clones are registered under the source guest, end times rise, the list is trimmed.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/sim_server.h"

namespace korvane::testing {
namespace {

// Scans the whole task list on every call; a null Json comes back when no task carries this upid.
Json taskByUpid(const SimServer& sim, const std::string& upid) {
  for (const auto& t : sim.Get("/cluster/tasks"))
    if (t["upid"] == upid) return t;
  return Json();
}

// The type=vm filter still lists containers, as the create and restore test reads lxc rows through
// it. A null Json comes back when the vmid is absent, and the destroy and failed-clone tests check
// for exactly that.
Json resourceRow(const SimServer& sim, int vmid) {
  for (const auto& r : sim.Get("/cluster/resources?type=vm"))
    if (r["vmid"] == vmid) return r;
  return Json();
}

// Running tasks have no endtime and are skipped; with no finished task the result is 0.
int64_t maxEndtime(const Json& tasks) {
  int64_t m = 0;
  for (const auto& t : tasks)
    if (t.contains("endtime")) m = std::max(m, t["endtime"].get<int64_t>());
  return m;
}

TEST(PvesimTasks, CloneIsRegisteredUnderTheSourceAndLockedWhileRunning) {
  SimServer sim;
  // Taken before cloning so that the finished clone can be shown to end later than every task the
  // scenario started with.
  int64_t before = maxEndtime(sim.Get("/cluster/tasks"));
  // running keeps the task open, so the lock and the missing statistics can be seen before
  // /finish.
  auto out = sim.Ctl("POST", "/clone", {{"vmid", 9000}, {"newid", 150}, {"target", "pve2"}, {"name", "app01"}, {"running", true}});
  std::string upid = out["upid"];
  EXPECT_EQ(out["vmid"], 150);
  EXPECT_EQ(out["node"], "pve2");

  auto task = taskByUpid(sim, upid);
  EXPECT_EQ(task["type"], "qmclone");
  EXPECT_EQ(task["id"], "9000");
  EXPECT_EQ(task["node"], "pve1");  // where the source lives, not the target
  // The UPID carries the task type and the source vmid, the same value as the task's id.
  EXPECT_NE(upid.find(":qmclone:9000:"), std::string::npos);
  EXPECT_FALSE(task.contains("endtime"));
  EXPECT_FALSE(task.contains("status"));

  // The new guest already shows, locked and without statistics.
  auto row = resourceRow(sim, 150);
  EXPECT_EQ(row["node"], "pve2");
  EXPECT_EQ(row["lock"], "clone");
  EXPECT_EQ(row["status"], "unknown");
  EXPECT_FALSE(row.contains("name"));
  auto cfg = sim.Get("/nodes/pve2/qemu/150/config");
  EXPECT_EQ(cfg["lock"], "clone");
  EXPECT_EQ(cfg["name"], "app01");
  EXPECT_EQ(cfg["scsi0"], "local-lvm:base-9000-disk-0/vm-150-disk-0,size=8G");  // linked clone of the template
  EXPECT_FALSE(cfg.contains("template"));
  EXPECT_NE(cfg["net0"], sim.Get("/nodes/pve1/qemu/9000/config")["net0"]);  // a fresh MAC address

  // Put gives an optional response; the ASSERT stops the test before an empty one is dereferenced.
  auto refused = sim.Put("/nodes/pve2/qemu/150/config", "onboot=1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->reason, "VM is locked (clone)");

  // Finishing ends the task with OK, lifts the lock and lets the resource row show the name and
  // the stopped state.
  sim.Ctl("POST", "/finish", {{"upid", upid}});
  task = taskByUpid(sim, upid);
  EXPECT_EQ(task["status"], "OK");
  ASSERT_TRUE(task.contains("endtime"));
  EXPECT_GT(task["endtime"].get<int64_t>(), before);
  cfg = sim.Get("/nodes/pve2/qemu/150/config");
  EXPECT_FALSE(cfg.contains("lock"));
  row = resourceRow(sim, 150);
  EXPECT_FALSE(row.contains("lock"));
  EXPECT_EQ(row["name"], "app01");
  EXPECT_EQ(row["status"], "stopped");
}

TEST(PvesimTasks, ContainerCloneGetsNewVolumesAndAddresses) {
  SimServer sim;
  // Without running, the clone completes at once, so the task already has status OK. Source 200
  // sits on pve2, which is where the task is registered.
  auto out = sim.Ctl("POST", "/clone", {{"vmid", 200}, {"newid", 250}, {"target", "pve1"}});
  auto task = taskByUpid(sim, out["upid"]);
  EXPECT_EQ(task["type"], "vzclone");
  EXPECT_EQ(task["id"], "200");
  EXPECT_EQ(task["node"], "pve2");
  EXPECT_EQ(task["status"], "OK");
  auto cfg = sim.Get("/nodes/pve1/lxc/250/config");
  EXPECT_EQ(cfg["rootfs"], "local-lvm:vm-250-disk-0,size=8G");
  EXPECT_EQ(cfg["hostname"], "dns01");
  // The MAC of the source container must not appear in the clone's net0.
  EXPECT_EQ(std::string(cfg["net0"]).find("BC:24:11:00:02:00"), std::string::npos);
}

TEST(PvesimTasks, FinishedTasksGetStrictlyRisingEndTimes) {
  SimServer sim;
  std::vector<std::string> upids;
  // Four different operations, each finished at once; in creation order every endtime has to be
  // larger than the one before.
  upids.push_back(sim.Ctl("POST", "/clone", {{"vmid", 9000}})["upid"]);
  upids.push_back(sim.Ctl("POST", "/create", {{"node", "pve2"}, {"type", "qemu"}})["upid"]);
  upids.push_back(sim.Ctl("POST", "/clone", {{"vmid", 100}, {"target", "pve2"}})["upid"]);
  upids.push_back(sim.Ctl("POST", "/task", {{"node", "pve2"}, {"type", "vzdump"}, {"id", "200"}})["upid"]);
  // Starting at 0 means the first task only needs a positive endtime.
  int64_t last = 0;
  for (const auto& u : upids) {
    auto t = taskByUpid(sim, u);
    ASSERT_TRUE(t.contains("endtime")) << t;
    EXPECT_GT(t["endtime"].get<int64_t>(), last);
    last = t["endtime"];
  }
}

TEST(PvesimTasks, RunningSecondsFinishByThemselves) {
  SimServer sim;
  // running_seconds keeps the task open for 0.2 s, after which the simulator finishes it by
  // itself.
  std::string upid = sim.Ctl("POST", "/clone", {{"vmid", 9000}, {"newid", 160}, {"running_seconds", 0.2}})["upid"];
  Json task;
  // Polls for up to 500 × 20 ms, about 10 s, and leaves as soon as an endtime shows; if none
  // appears, the status check below fails.
  for (int i = 0; i < 500; ++i) {
    task = taskByUpid(sim, upid);
    if (task.contains("endtime")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(task["status"], "OK");
  // No target was given, so the clone stays on the source's node pve1.
  EXPECT_FALSE(sim.Get("/nodes/pve1/qemu/160/config").contains("lock"));
}

// op is the control path and type the guest kind sent; taskType is the expected task type, and
// confDir is the API path segment where the configuration is read.
struct CreateCase {
  const char* op;
  const char* type;
  const char* taskType;
  const char* confDir;
};

TEST(PvesimTasks, CreateAndRestoreAreRegisteredUnderTheNewGuest) {
  SimServer sim;
  const CreateCase cases[] = {
      {"/create", "qemu", "qmcreate", "qemu"},
      {"/create", "lxc", "vzcreate", "lxc"},
      {"/restore", "qemu", "qmrestore", "qemu"},
      {"/restore", "lxc", "vzrestore", "lxc"},
  };
  // Each case gets a fresh id, 300 to 303, so no create collides with an earlier one.
  int vmid = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.type);
    auto out = sim.Ctl("POST", c.op, {{"node", "pve2"}, {"type", c.type}, {"vmid", vmid}});
    auto t = taskByUpid(sim, out["upid"]);
    EXPECT_EQ(t["type"], c.taskType);
    // Unlike a clone, the task id here is the new guest's vmid.
    EXPECT_EQ(t["id"], std::to_string(vmid));
    EXPECT_EQ(t["node"], "pve2");
    EXPECT_EQ(t["status"], "OK");
    auto cfg = sim.Get("/nodes/pve2/" + std::string(c.confDir) + "/" + std::to_string(vmid) + "/config");
    EXPECT_FALSE(cfg.contains("lock"));
    EXPECT_EQ(resourceRow(sim, vmid)["type"], c.type);
    ++vmid;
  }
  // A restore over an existing guest needs force.
  auto [status, body] = sim.Control("POST", "/restore", {{"node", "pve1"}, {"vmid", 100}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(sim.Ctl("POST", "/restore", {{"node", "pve1"}, {"vmid", 100}, {"force", true}})["vmid"], 100);
}

TEST(PvesimTasks, DestroyRemovesTheGuestAndAddsATaskUnderIt) {
  SimServer sim;
  // Only the vmid is given; the task still lands under pve1, the node that held guest 101.
  auto out = sim.Ctl("POST", "/destroy", {{"vmid", 101}});
  auto t = taskByUpid(sim, out["upid"]);
  EXPECT_EQ(t["type"], "qmdestroy");
  EXPECT_EQ(t["id"], "101");
  EXPECT_EQ(t["node"], "pve1");
  EXPECT_TRUE(resourceRow(sim, 101).is_null());
  // The raw client is used so that the 500 answer for the vanished guest's configuration can be
  // inspected.
  auto res = sim.Client().Get("/api2/json/nodes/pve1/qemu/101/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // The destroyed guest must also drop out of the not-backed-up list.
  for (const auto& e : sim.Get("/cluster/backup-info/not-backed-up")) EXPECT_NE(e["vmid"], 101);

  auto [status, body] = sim.Control("POST", "/destroy", {{"vmid", 100}});  // running
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["error"], "VM 100 is running - destroy failed");
}

TEST(PvesimTasks, FailedCloneLeavesNoGuest) {
  SimServer sim;
  // A status other than OK ends the task as failed, and the new guest 170 is not left behind.
  auto out = sim.Ctl("POST", "/clone", {{"vmid", 9000}, {"newid", 170}, {"status", "clone failed: out of space"}});
  auto t = taskByUpid(sim, out["upid"]);
  EXPECT_EQ(t["status"], "clone failed: out of space");
  EXPECT_TRUE(t.contains("endtime"));
  EXPECT_TRUE(resourceRow(sim, 170).is_null());
}

TEST(PvesimTasks, ControlRefusesImpossibleOperations) {
  SimServer sim;
  // Each case holds a control path, a request body and the expected HTTP status: unknown vmids
  // give 404, a newid already in use and a create over an existing guest give 409, and bad
  // parameters, target nodes or guest types give 400.
  const std::tuple<const char*, Json, int> cases[] = {
      {"/clone", {{"vmid", 555}}, 404},
      {"/clone", {{"vmid", 9000}, {"newid", 100}}, 409},
      {"/clone", {{"vmid", 100}, {"full", false}}, 400},
      {"/clone", {{"vmid", 100}, {"target", "pve3"}}, 400},
      {"/clone", {{"vmid", 100}, {"target", "pve7"}}, 400},
      {"/create", {{"node", "pve1"}, {"vmid", 100}}, 409},
      {"/create", {{"node", "pve1"}, {"type", "docker"}}, 400},
      {"/finish", {{"upid", "UPID:nope"}}, 404},
      {"/guest", {{"vmid", 555}}, 404},
  };
  for (const auto& [path, body, status] : cases) {
    SCOPED_TRACE(std::string(path) + " " + body.dump());
    auto [got, answer] = sim.Control("POST", path, body);
    EXPECT_EQ(got, status);
    // Every refusal carries an error field, whatever its status.
    EXPECT_TRUE(answer.contains("error"));
  }
  // An unknown control path also answers 404 under GET.
  auto [got, answer] = sim.Control("GET", "/nothing");
  EXPECT_EQ(got, 404);
}

TEST(PvesimTasks, ListKeepsTheNewestFinishedTasksPerNode) {
  TempDir dir;
  // Retention is 3 finished tasks per node, in a scenario with two nodes.
  std::string path = dir.Write("s.json", R"({"settings":{"task_retention":3},
    "nodes":[{"name":"pve1"},{"name":"pve2"}]})");
  SimServer::Options o;
  o.scenario = path;
  SimServer sim(o);
  // Five finished tasks on pve1 with ids 100 to 104; retention keeps only the newest three, 102 to
  // 104. pve2 has two, under the limit, so both stay.
  for (int i = 0; i < 5; ++i) sim.Ctl("POST", "/task", {{"node", "pve1"}, {"type", "vzdump"}, {"id", std::to_string(100 + i)}});
  for (int i = 0; i < 2; ++i) sim.Ctl("POST", "/task", {{"node", "pve2"}, {"type", "qmstart"}, {"id", std::to_string(200 + i)}});
  // A running task has no endtime and is kept apart from the trimming, hence exactly one running
  // task below.
  sim.Ctl("POST", "/task", {{"node", "pve1"}, {"type", "qmigrate"}, {"id", "150"}, {"running", true}});

  std::vector<std::string> pve1Done, pve2Done;
  int running = 0;
  for (const auto& t : sim.Get("/cluster/tasks")) {
    if (!t.contains("endtime")) {
      ++running;
      continue;
    }
    (t["node"] == "pve1" ? pve1Done : pve2Done).push_back(t["id"]);
  }
  EXPECT_EQ(running, 1);
  // Sorted because the test does not depend on the order of the list.
  std::sort(pve1Done.begin(), pve1Done.end());
  EXPECT_EQ(pve1Done, (std::vector<std::string>{"102", "103", "104"}));
  EXPECT_EQ(pve2Done.size(), 2u);
}

TEST(PvesimTasks, StatisticsAppearOnlyAfterTheConfiguredDelay) {
  TempDir dir;
  // A one-hour statistics delay keeps the clone's row at unknown until /collect forces a
  // collection.
  std::string path = dir.Write("s.json", R"({"settings":{"stats_delay_seconds":3600},
    "nodes":[{"name":"pve1"}],
    "guests":[{"vmid":9000,"node":"pve1","template":1,"config":{"name":"t","scsi0":"local-lvm:base-9000-disk-0,size=8G"}}]})");
  SimServer::Options o;
  o.scenario = path;
  SimServer sim(o);
  sim.Ctl("POST", "/clone", {{"vmid", 9000}, {"newid", 101}});
  EXPECT_EQ(resourceRow(sim, 101)["status"], "unknown");
  sim.Ctl("POST", "/collect");
  auto row = resourceRow(sim, 101);
  EXPECT_EQ(row["status"], "stopped");
  // No name was given, so the name is derived from the template's name t.
  EXPECT_EQ(row["name"], "Copy-of-VM-t");
}

TEST(PvesimTasks, StateShowsGuestsTasksAndUnits) {
  SimServer sim;
  // set merges tags into the configuration, while the other fields remain, such as memory 4096.
  sim.Ctl("POST", "/guest", {{"vmid", 101}, {"status", "running"}, {"set", {{"tags", "db"}}}});
  auto state = sim.Ctl("GET", "/state");
  // The default scenario holds 5 guests and 3 tasks.
  EXPECT_EQ(state["guests"].size(), 5u);
  Json g101;
  for (const auto& g : state["guests"])
    if (g["vmid"] == 101) g101 = g;
  EXPECT_EQ(g101["status"], "running");
  EXPECT_EQ(g101["config"]["tags"], "db");
  EXPECT_EQ(g101["config"]["memory"], 4096);
  EXPECT_EQ(state["tasks"].size(), 3u);
  EXPECT_EQ(state["units"][0]["name"], "pvestatd.service");

  // Units of the systemctl front: crash, restart, unknown units.
  sim.Ctl("POST", "/units/pvestatd.service", {{"crash", true}});
  // A crash puts the unit into failed; a restart brings it back to active and counts 1 restart.
  EXPECT_EQ(sim.Ctl("GET", "/units/pvestatd.service")["active_state"], "failed");
  auto restarted = sim.Ctl("POST", "/units/pvestatd.service/restart");
  EXPECT_EQ(restarted["active_state"], "active");
  EXPECT_EQ(restarted["restarts"], 1);
  // An unknown unit reads as not-found, but restarting it answers 404.
  EXPECT_EQ(sim.Ctl("GET", "/units/nope.service")["load_state"], "not-found");
  EXPECT_EQ(sim.Control("POST", "/units/nope.service/restart").first, 404);
}

TEST(PvesimTasks, ResetRestoresTheScenario) {
  SimServer sim;
  sim.Ctl("POST", "/destroy", {{"vmid", 101}});
  // Injects a 500 on /nodes; reset clears this fault and the destroy, so 101 returns and /nodes
  // lists 3 nodes again.
  sim.Ctl("POST", "/faults", {{"path", "/nodes"}, {"status", 500}});
  sim.Ctl("POST", "/reset");
  EXPECT_FALSE(resourceRow(sim, 101).is_null());
  EXPECT_EQ(sim.Get("/nodes").size(), 3u);
}

}  // namespace
}  // namespace korvane::testing
