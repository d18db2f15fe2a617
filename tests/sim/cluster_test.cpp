// Cluster-wide records that the advice checks read: backup jobs and the
// guests they leave out, replication jobs, ZFS pools; changing them at run
// time through the control endpoint, and counting the requests received.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "pool_tree.h"
#include "support/sim_server.h"

namespace korvane::testing {
namespace {

// Same search as in the API tests: the first element whose key equals value, or a
// default-constructed Json when none matches.
Json byKey(const Json& list, const char* key, const Json& value) {
  for (const auto& e : list)
    if (e.contains(key) && e[key] == value) return e;
  return Json();
}

// Collects the guest numbers in the order the server lists them; get<int> requires each vmid to be
// a JSON number.
std::vector<int> notBackedUp(const SimServer& sim) {
  std::vector<int> vmids;
  for (const auto& e : sim.Get("/cluster/backup-info/not-backed-up")) vmids.push_back(e["vmid"].get<int>());
  return vmids;
}

// Scenario input is normalised: booleans become 0 or 1, an exclude array becomes comma-separated
// text, and type vzdump is added. A job without schedule, storage or mode gets "00:00", "local"
// and "snapshot", while missing enabled or all stay missing.
TEST(PvesimCluster, BackupJobsAreListedAsProxmoxKeepsThem) {
  TempDir dir;
  SimServer::Options o;
  o.scenario = dir.Write("s.json", R"({"nodes":[{"name":"pve1"}], "guests":[{"vmid":100,"node":"pve1"}],
    "backup_jobs":[
      {"id":"backup-3f2a1b7c-9d0e","schedule":"sun 01:00","storage":"nfs","mode":"stop","enabled":false,
       "all":true,"exclude":[100,101],"compress":"zstd","mailto":"ops@example.com"},
      {"id":"backup-5b1d9c2e-7a41","vmid":"100,101","node":"pve1","enabled":1}]})");
  SimServer sim(o);
  auto jobs = sim.Get("/cluster/backup");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], Json::parse(R"({"id":"backup-3f2a1b7c-9d0e","type":"vzdump","schedule":"sun 01:00",
    "storage":"nfs","mode":"stop","enabled":0,"all":1,"exclude":"100,101","compress":"zstd",
    "mailto":"ops@example.com"})"));
  // Left-out keys stay out (enabled, all) or get what a new job has.
  EXPECT_EQ(jobs[1], Json::parse(R"({"id":"backup-5b1d9c2e-7a41","type":"vzdump","schedule":"00:00",
    "storage":"local","mode":"snapshot","enabled":1,"vmid":"100,101","node":"pve1"})"));
}

// One coverage scenario: the backup_jobs section to install, the explicit not_backed_up list, and
// the guest numbers the listing must then return, in order.
struct CoverageCase {
  const char* name;
  Json jobs;
  Json listed;  // the explicit not_backed_up section
  std::vector<int> expected;
};

// Before the cases run, guests 100 and 200 are put in pool prod and 101 in dev. Each case replaces
// both sections, so cases do not build on one another. Worked example, "node limits a list": vmid
// 100,200 with node pve2 selects only 200, because 100 lives on pve1, which leaves 100, 101, 201
// and 9000.
TEST(PvesimCluster, NotBackedUpIsWhatNoJobSelects) {
  SimServer sim;  // 100, 101, 9000 on pve1; 200, 201 on pve2
  sim.Ctl("POST", "/guest", {{"vmid", 100}, {"pool", "prod"}});
  sim.Ctl("POST", "/guest", {{"vmid", 200}, {"pool", "prod"}});
  sim.Ctl("POST", "/guest", {{"vmid", 101}, {"pool", "dev"}});
  // In "explicit entries are added" the all-job covers everything; the list adds 201 and 101,
  // returned ascending, and 555 is dropped because no such guest exists. A disabled job still
  // selects, and vmid may be given as an array.
  const CoverageCase cases[] = {
      {"no job", Json::array(), Json::array(), {100, 101, 200, 201, 9000}},
      {"all but excluded", Json::parse(R"([{"id":"a","all":1,"exclude":"101,9000"}])"), Json::array(), {101, 9000}},
      {"all on one node", Json::parse(R"([{"id":"a","all":true,"node":"pve1"}])"), Json::array(), {200, 201}},
      {"guest list", Json::parse(R"([{"id":"a","vmid":"100,9000"}])"), Json::array(), {101, 200, 201}},
      {"resource pool", Json::parse(R"([{"id":"a","pool":"prod"}])"), Json::array(), {101, 201, 9000}},
      {"node limits a list", Json::parse(R"([{"id":"a","vmid":"100,200","node":"pve2"}])"), Json::array(),
       {100, 101, 201, 9000}},
      {"a disabled job still counts",
       Json::parse(R"([{"id":"a","all":1,"exclude":"101"},{"id":"b","enabled":0,"vmid":[101]}])"), Json::array(), {}},
      {"explicit entries are added", Json::parse(R"([{"id":"a","all":1}])"), Json::parse("[201, 101, 555]"),
       {101, 201}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.Ctl("POST", "/cluster", {{"backup_jobs", c.jobs}, {"not_backed_up", c.listed}});
    EXPECT_EQ(notBackedUp(sim), c.expected);
  }
  // The records keep their shape: number, kind, name.
  EXPECT_EQ(byKey(sim.Get("/cluster/backup-info/not-backed-up"), "vmid", 101),
            Json::parse(R"({"vmid":101,"type":"qemu","name":"db01"})"));

  // With jobs, a new guest is listed only when no job selects it or when asked.
  sim.Ctl("POST", "/cluster", {{"backup_jobs", Json::parse(R"([{"id":"a","all":1}])")}, {"not_backed_up", Json::array()}});
  // Both clones are selected by the all-job, but 151 is cloned with backed_up false and is listed
  // anyway; 150 stays covered.
  sim.Ctl("POST", "/clone", {{"vmid", 9000}, {"newid", 150}});
  sim.Ctl("POST", "/clone", {{"vmid", 9000}, {"newid", 151}, {"backed_up", false}});
  EXPECT_EQ(notBackedUp(sim), std::vector<int>{151});

  // Without a jobs section only the explicit list counts.
  sim.Ctl("POST", "/cluster", {{"backup_jobs", nullptr}, {"not_backed_up", {101}}});
  EXPECT_EQ(notBackedUp(sim), std::vector<int>{101});
  EXPECT_TRUE(sim.Get("/cluster/backup").empty());
}

// Every bad body also carries a valid options change. Afterwards keyboard is still "de" and job
// "a" is unchanged, so a refused request applies none of its sections.
TEST(PvesimCluster, BadSectionsAreRefusedAndChangeNothing) {
  SimServer sim;
  const Json jobs = Json::parse(R"([{"id":"a","all":1}])");
  sim.Ctl("POST", "/cluster", {{"backup_jobs", jobs}});
  struct BadCase {
    const char* body;
    const char* error;  // the start of the answer's error text
  };
  const BadCase cases[] = {
      {R"({"backup_jobs":[{"all":1}]})", "backup_jobs[0]: 'id' is missing"},
      {R"({"backup_jobs":[{"id":"a"},{"id":"a"}]})", "backup_jobs[1]: job 'a' is defined twice"},
      {R"({"backup_jobs":[{"id":"a","vmid":"web01"}]})", "backup_jobs[0]: 'vmid' must list guest numbers"},
      {R"({"backup_jobs":[{"id":"a","enabled":"yes"}]})", "backup_jobs[0]: 'enabled' must be 0 or 1"},
      {R"({"backup_jobs":[{"id":"a","all":1,"vmid":"100"}]})", "backup_jobs[0]: 'all', 'vmid' and 'pool' exclude"},
      {R"({"backup_jobs":[{"id":"a","mode":"fast"}]})", "backup_jobs[0]: 'mode' must be"},
      {R"({"replication":[{"id":"100-0","target":"pve2","rate":"fast"}]})", "replication[0]: 'rate' must be a number"},
      {R"({"replication":[{"id":"web-0","target":"pve2"}]})", "replication[0]: 'id' must look like 100-0"},
      {R"({"options":{"bwlimit":{"clone":100}}})", "options: 'bwlimit' must be a property string"},
      {R"({"zfs":{"pve9":[{"name":"tank"}]}})", "zfs.pve9: node is not defined"},
      {R"({"zfs":{"pve1":[{"name":"tank","detail":{"children":{}}}]}})", "zfs.pve1[0]: 'detail.children' must be a list"},
      {R"({"not_backed_up":["100"]})", "not_backed_up: entries must be guest numbers"},
      {R"({"nodes":[{"name":"pve1","status":"up"}]})", "nodes[0]: 'status' must be"},
      {R"({"nodes":[{"name":"pve1","cpu":1}]})", "nodes[0]: 'cpu' cannot be changed"},
      {R"({"storages":[]})", "unknown section 'storages'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Json body = Json::parse(c.body);
    // The valid options section is added only when the case has none of its own.
    if (!body.contains("options")) body["options"] = {{"keyboard", "fr"}};  // valid, and must not be applied
    auto [status, answer] = sim.Control("POST", "/cluster", body);
    EXPECT_EQ(status, 400);
    // rfind with position 0 returning 0 is a starts-with test on the error text.
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error, 0), 0u) << answer;
  }
  // An unknown node in a nodes section is answered 404 rather than 400, and its empty options
  // section is not applied either.
  auto [status, answer] = sim.Control("POST", "/cluster", Json::parse(R"({"options":{},"nodes":[{"name":"pve9"}]})"));
  EXPECT_EQ(status, 404) << answer;
  EXPECT_EQ(sim.Get("/cluster/options")["keyboard"], "de");
  EXPECT_EQ(sim.Get("/cluster/backup"), Json::parse(R"([{"id":"a","type":"vzdump","all":1,"schedule":"00:00",
    "storage":"local","mode":"snapshot"}])"));

  // The same reader refuses a scenario at start.
  TempDir dir;
  std::string path = dir.Write("bad.json", R"({"backup_jobs":[{"id":"a","vmid":"web01"}]})");
  // The scenario reader at start uses the same checks and reports them with exit status 1.
  auto r = RunProcess({.argv = {PvesimBinary(), "serve", "--scenario", path, "--listen", "127.0.0.1:0", "--quiet"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("backup_jobs[0]: 'vmid' must list guest numbers"), std::string::npos) << r.err;
}

// An id such as "100-0" splits into guest 100 and jobnum 0; type local is added, source defaults
// to the guest's node, and a true disable becomes 1. Rate and disable stay absent when not given.
TEST(PvesimCluster, ReplicationJobsCarryFlagsRateAndSource) {
  SimServer sim;
  sim.Ctl("POST", "/cluster", {{"replication", Json::parse(R"([
    {"id":"100-0","target":"pve2","schedule":"*/15","rate":0.5,"disable":true,"comment":"nightly"},
    {"id":"200-1","target":"pve1","source":"pve2"}])")}});
  auto jobs = sim.Get("/cluster/replication");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], Json::parse(R"({"id":"100-0","target":"pve2","schedule":"*/15","rate":0.5,"disable":1,
    "comment":"nightly","guest":100,"jobnum":0,"type":"local","source":"pve1"})"));
  EXPECT_EQ(jobs[1]["source"], "pve2");
  EXPECT_EQ(jobs[1]["jobnum"], 1);
  EXPECT_FALSE(jobs[1].contains("rate"));
  EXPECT_FALSE(jobs[1].contains("disable"));

  // A source left out follows the guest when it migrates; a given one stays.
  sim.Ctl("POST", "/guest", {{"vmid", 100}, {"node", "pve2"}});
  sim.Ctl("POST", "/guest", {{"vmid", 200}, {"node", "pve1"}});
  jobs = sim.Get("/cluster/replication");
  EXPECT_EQ(jobs[0]["source"], "pve2");
  EXPECT_EQ(jobs[1]["source"], "pve2");
}

TEST(PvesimCluster, PoolTreesHaveTheShapeOfZpoolStatus) {
  SimServer sim;
  // As given in the scenario: a mirror with fractional counters and spares.
  ExpectPoolTree(sim.Get("/nodes/pve1/disks/zfs/rpool"), "rpool");

  // Made up for a pool without a tree: one healthy disk.
  sim.Ctl("POST", "/cluster", {{"zfs", Json::parse(R"({"pve2":[{"name":"data","size":1000}]})")}});
  auto pools = sim.Get("/nodes/pve2/disks/zfs");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0], Json::parse(R"({"name":"data","health":"ONLINE","size":1000,"alloc":250,"free":750,
    "frag":3,"dedup":1})"));
  auto tree = sim.Get("/nodes/pve2/disks/zfs/data");
  ExpectPoolTree(tree, "data");
  EXPECT_EQ(tree["errors"], "No known data errors");
  // The made-up tree has one vdev level whose child list holds the single leaf disk.
  const Json& disks = tree["children"][0]["children"];
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0]["leaf"], 1);
  EXPECT_TRUE(sim.Get("/nodes/pve1/disks/zfs").empty());  // replaced as a whole
}

// The list shows any name, but the per-pool route checks names against a pattern: each refused
// name gives 400 with a name error. Tank.2 passes; a-b_c.d9 passes too but names no pool, so it
// gets the 500 of a missing pool.
TEST(PvesimCluster, PoolNamesTheApiRefusesAreParameterErrors) {
  SimServer sim;
  sim.Ctl("POST", "/cluster", Json::parse(R"({"zfs":{"pve1":[{"name":"1tank"},{"name":"Tank.2"}]}})"));
  auto pools = sim.Get("/nodes/pve1/disks/zfs");
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0]["name"], "1tank");  // the list still shows it
  EXPECT_EQ(sim.Get("/nodes/pve1/disks/zfs/Tank.2")["name"], "Tank.2");

  auto client = sim.Client();
  for (const char* name : {"1tank", "t", "tank-", "tank%20two", "tank_"}) {
    SCOPED_TRACE(name);
    auto res = client.Get(std::string("/api2/json/nodes/pve1/disks/zfs/") + name);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->reason, "Parameter verification failed.");
    EXPECT_EQ(Json::parse(res->body)["errors"], Json::parse(R"({"name":"value does not match the regex pattern"})"));
  }
  auto missing = client.Get("/api2/json/nodes/pve1/disks/zfs/a-b_c.d9");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
}

// The answer's changed list names the applied sections. A null mem removes the key, an offline
// node loses maxmem, and an online node without figures gets the default maxmem. The state dump
// mirrors the sections; backup_jobs is null because the default scenario has no jobs section.
// Reset brings back the scenario's values, including pve3 offline.
TEST(PvesimCluster, SectionsAreReplacedAtRunTimeAndResetRestoresThem) {
  SimServer sim;
  auto answer = sim.Ctl("POST", "/cluster", Json::parse(R"({
    "options": {"bwlimit": "migration=1024.5"},
    "nodes": [{"name": "pve1", "maxmem": 1000, "mem": null}, {"name": "pve2", "status": "offline"},
              {"name": "pve3", "status": "online"}]})"));
  EXPECT_EQ(answer["changed"], Json::parse(R"(["options","nodes"])"));
  EXPECT_EQ(sim.Get("/cluster/options"), Json::parse(R"({"bwlimit":"migration=1024.5"})"));
  auto nodes = sim.Get("/nodes");
  auto pve1 = byKey(nodes, "node", "pve1"), pve2 = byKey(nodes, "node", "pve2"), pve3 = byKey(nodes, "node", "pve3");
  EXPECT_EQ(pve1["maxmem"], 1000);
  EXPECT_FALSE(pve1.contains("mem"));
  EXPECT_EQ(pve2["status"], "offline");
  EXPECT_FALSE(pve2.contains("maxmem"));
  EXPECT_EQ(pve3["status"], "online");
  EXPECT_EQ(pve3["maxmem"], 68719476736LL);  // what an online node reports unless told otherwise

  auto state = sim.Ctl("GET", "/state");
  EXPECT_EQ(state["options"], sim.Get("/cluster/options"));
  EXPECT_EQ(byKey(state["nodes"], "name", "pve1")["maxmem"], 1000);
  EXPECT_EQ(state["replication"].size(), 2u);
  EXPECT_TRUE(state["backup_jobs"].is_null());
  EXPECT_EQ(state["zfs"]["pve1"][0]["detail"]["name"], "rpool");

  sim.Ctl("POST", "/reset");
  EXPECT_EQ(sim.Get("/cluster/options")["bwlimit"], "clone=51200,default=102400");
  EXPECT_EQ(byKey(sim.Get("/nodes"), "node", "pve1")["maxmem"], 68719476736LL);
  EXPECT_EQ(byKey(sim.Get("/nodes"), "node", "pve3")["status"], "offline");
}

// Counters are cleared first. The total of 6 is three GET /nodes (the refused one included), one
// resources request counted without its query string, the PUT, and the GET that pvesh sends;
// control requests are not counted.
TEST(PvesimCluster, RequestsAreCountedByMethodAndPath) {
  SimServer sim;
  sim.Ctl("DELETE", "/requests");
  sim.Get("/nodes");
  sim.Get("/nodes");
  sim.Get("/cluster/resources?type=vm");
  ASSERT_TRUE(sim.Put("/nodes/pve1/qemu/100/config", "onboot=0"));
  ASSERT_TRUE(sim.Client(false).Get("/api2/json/nodes"));  // refused, still received
  sim.Ctl("GET", "/state");                                // the control endpoint is not counted
  // The pvesh binary finds the simulator and its token through the PVESIM_URL and PVESIM_TOKEN
  // environment variables.
  auto pvesh = RunProcess({.argv = {PveshBinary(), "get", "/cluster/tasks"},
                           .env = {"PVESIM_URL=" + sim.URL(), std::string("PVESIM_TOKEN=") + kToken}});
  ASSERT_EQ(pvesh.status, 0) << pvesh.err;

  EXPECT_EQ(sim.Ctl("GET", "/requests"), Json::parse(R"({"total":6,"by_path":{
    "GET /nodes":3,"GET /cluster/resources":1,"PUT /nodes/pve1/qemu/100/config":1,"GET /cluster/tasks":1}})"));
  sim.Ctl("DELETE", "/requests");
  EXPECT_EQ(sim.Ctl("GET", "/requests"), Json::parse(R"({"total":0,"by_path":{}})"));
}

}  // namespace
}  // namespace korvane::testing
