// The REST API: token check, envelope, error answers and the shapes of records.
#include <algorithm>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "pool_tree.h"
#include "support/sim_server.h"

namespace korvane::testing {
namespace {

struct TokenCase {
  const char* name;
  std::optional<std::string> header;
  int status;
  std::string reason;
};

// Each case gets a fresh client from Client(false), which sends no Authorization of its own here,
// so only the case's header reaches the server. Refusals must carry their message in the reason
// phrase and leave the body empty; only the accepted request returns the envelope with a data
// array.
TEST(PvesimApi, TokenIsChecked) {
  SimServer sim;
  const TokenCase cases[] = {
      {"no header", std::nullopt, 401, "No ticket"},
      {"other scheme", "Bearer abc", 401, "No ticket"},
      {"wrong secret", "PVEAPIToken=root@pam!korvane=wrong", 401, "invalid token value!"},
      {"unknown token", "PVEAPIToken=root@pam!other=s3cret", 401, "no such token 'other' for user 'root@pam'"},
      {"malformed", "PVEAPIToken=nonsense", 401, "invalid token value!"},
      {"right token", kAuthHeader, 200, "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = sim.Client(false);
    httplib::Headers headers;
    // An empty optional sends no header at all, which is a different case from sending an empty
    // value.
    if (c.header) headers.emplace("Authorization", *c.header);
    auto res = client.Get("/api2/json/nodes", headers);
    // A null result means no HTTP answer arrived; ASSERT ends the whole test so res is never
    // dereferenced below.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->reason, c.reason);
    if (c.status == 200) {
      EXPECT_TRUE(Json::parse(res->body).at("data").is_array());
    } else {
      EXPECT_EQ(res->body, "");
    }
  }
}

// Setting the token option to the empty string starts the server without a token, so even a client
// that sends no Authorization gets 200.
TEST(PvesimApi, WithoutConfiguredTokenEveryRequestPasses) {
  SimServer::Options o;
  o.token = "";
  SimServer sim(o);
  auto res = sim.Client(false).Get("/api2/json/cluster/tasks");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Covers list, filtered, nested ZFS, config and version endpoints: each must answer with a JSON
// object whose single key is data. The content type is compared as an exact string, so a different
// spelling of the charset fails too.
TEST(PvesimApi, EveryAnswerIsAnEnvelopeWithData) {
  SimServer sim;
  auto client = sim.Client();
  for (const char* path : {"/cluster/tasks", "/cluster/resources", "/cluster/resources?type=vm", "/nodes",
                           "/storage", "/cluster/options", "/cluster/replication",
                           "/cluster/backup-info/not-backed-up", "/nodes/pve1/disks/zfs",
                           "/nodes/pve1/disks/zfs/rpool", "/nodes/pve1/qemu/100/config", "/version"}) {
    SCOPED_TRACE(path);
    auto res = client.Get(std::string("/api2/json") + path);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json;charset=UTF-8");
    auto body = Json::parse(res->body);
    ASSERT_TRUE(body.is_object());
    // On an object size() counts keys, so an extra top-level member such as errors fails here even
    // when data is present.
    EXPECT_EQ(body.size(), 1u);
    EXPECT_TRUE(body.contains("data"));
  }
}

struct ErrorCase {
  std::string method, path;
  int status;
  std::string reason;
};

// Unknown routes and unsupported methods give 501, a missing guest 500 with the configuration-file
// text, an unresolvable node 500 with a lookup message, an unreachable node 595, and bad
// parameters 400. Guest 100 exists as a qemu guest on pve1, so asking for it under lxc or under
// pve2 still fails: node and guest kind in the path must both match.
TEST(PvesimApi, ErrorsCarryTheMessageInTheStatusLine) {
  SimServer sim;
  const ErrorCase cases[] = {
      {"GET", "/foo/bar", 501, "Method 'GET /foo/bar' not implemented"},
      {"POST", "/cluster/tasks", 501, "Method 'POST /cluster/tasks' not implemented"},
      {"GET", "/nodes/pve2/qemu/100/config", 500, "Configuration file 'nodes/pve2/qemu-server/100.conf' does not exist"},
      {"GET", "/nodes/pve1/lxc/200/config", 500, "Configuration file 'nodes/pve1/lxc/200.conf' does not exist"},
      {"GET", "/nodes/pve1/lxc/100/config", 500, "Configuration file 'nodes/pve1/lxc/100.conf' does not exist"},
      {"GET", "/nodes/pve1/qemu/555/config", 500, "Configuration file 'nodes/pve1/qemu-server/555.conf' does not exist"},
      {"GET", "/nodes/pve9/qemu/100/config", 500,
       "hostname lookup 'pve9' failed - failed to get address info for: pve9: Name or service not known"},
      {"GET", "/nodes/pve3/disks/zfs", 595, "No route to host"},
      {"GET", "/nodes/pve1/disks/zfs/tank", 500, "command '/sbin/zpool status -P -v tank' failed: exit code 1"},
      {"GET", "/nodes/pve1/qemu/abc/config", 400, "Parameter verification failed."},
      {"GET", "/cluster/tasks?limit=5", 400, "Parameter verification failed."},
  };
  auto client = sim.Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Only GET and POST occur; the POST sends an empty form body so it arrives with a form content
    // type, like a real write.
    auto res = c.method == "GET" ? client.Get("/api2/json" + c.path)
                                 : client.Post("/api2/json" + c.path, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->reason, c.reason);
    // A 595 answer has an empty body, so JSON parsing is skipped for it.
    if (c.status == 595) {
      EXPECT_EQ(res->body, "");
      continue;
    }
    auto body = Json::parse(res->body);
    // Every other error keeps the envelope with data set to null; 400 answers also add an errors
    // object keyed by parameter name.
    EXPECT_TRUE(body.at("data").is_null());
    if (c.status == 400) {
      EXPECT_TRUE(body.at("errors").is_object());
    }
  }
  // A path outside /api2/json gets a plain 404 rather than one of the API's error envelopes.
  auto outside = client.Get("/index.html");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
}

// With type=vm the default scenario yields five guests of both kinds, qemu and lxc; with type=node
// only nodes come back. A type the filter does not accept is a parameter error that names type in
// errors.
TEST(PvesimApi, ResourcesFilterByType) {
  SimServer sim;
  auto vms = sim.Get("/cluster/resources?type=vm");
  ASSERT_EQ(vms.size(), 5u);
  for (const auto& r : vms) {
    EXPECT_TRUE(r["type"] == "qemu" || r["type"] == "lxc") << r;
  }

  std::set<std::string> types;
  // Collecting the unfiltered types into a set checks that exactly these five kinds appear, no
  // more and no fewer.
  for (const auto& r : sim.Get("/cluster/resources")) types.insert(r["type"].get<std::string>());
  EXPECT_EQ(types, (std::set<std::string>{"qemu", "lxc", "node", "storage", "sdn"}));

  for (const auto& r : sim.Get("/cluster/resources?type=node")) EXPECT_EQ(r["type"], "node");
  auto bad = sim.Client().Get("/api2/json/cluster/resources?type=pool");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(Json::parse(bad->body)["errors"].contains("type"));
}

// Returns the first element whose key equals value, skipping elements that lack the key; when
// nothing matches, or the list is empty, it returns a default-constructed Json.
Json findBy(const Json& list, const char* key, const Json& value) {
  for (const auto& e : list)
    if (e.contains(key) && e[key] == value) return e;
  return Json();
}

TEST(PvesimApi, RecordsHaveTheShapesOfTheRealPlatform) {
  SimServer sim;

  // Nodes: an offline node reports no memory figures.
  auto nodes = sim.Get("/nodes");
  // In the default scenario pve1 is online with statistics and pve3 is offline.
  auto pve1 = findBy(nodes, "node", "pve1"), pve3 = findBy(nodes, "node", "pve3");
  EXPECT_EQ(pve1["mem"], 17179869184LL);
  EXPECT_EQ(pve1["maxmem"], 68719476736LL);
  EXPECT_EQ(pve3["status"], "offline");
  EXPECT_FALSE(pve3.contains("mem"));
  EXPECT_FALSE(pve3.contains("maxmem"));

  // Guests: numbers are numbers; a guest without statistics is "unknown" and bare.
  auto vms = sim.Get("/cluster/resources?type=vm");
  auto web = findBy(vms, "vmid", 100);
  EXPECT_TRUE(web["vmid"].is_number_integer());
  EXPECT_EQ(web["name"], "web01");
  EXPECT_EQ(web["template"], 0);
  EXPECT_EQ(web["maxmem"], 2048LL * 1024 * 1024);
  EXPECT_EQ(web["status"], "running");
  EXPECT_EQ(findBy(vms, "vmid", 9000)["template"], 1);
  auto fresh = findBy(vms, "vmid", 201);
  EXPECT_EQ(fresh["status"], "unknown");
  // The absent fields must be missing keys, not keys holding null.
  for (const char* k : {"name", "template", "maxmem"}) EXPECT_FALSE(fresh.contains(k)) << k;

  // Configuration: a digest; memory as text or number as the scenario gives it.
  auto c100 = sim.Get("/nodes/pve1/qemu/100/config");
  // The digest must be exactly 40 lowercase hexadecimal characters.
  EXPECT_TRUE(std::regex_match(c100["digest"].get<std::string>(), std::regex("[0-9a-f]{40}")));
  // Guest 100's scenario gives memory as text and guest 101's as a number; each comes back in the
  // type it was given, so clients must accept both.
  EXPECT_EQ(c100["memory"], "2048");
  EXPECT_EQ(c100["agent"], "1");
  EXPECT_EQ(c100["onboot"], 1);
  auto c101 = sim.Get("/nodes/pve1/qemu/101/config");
  EXPECT_EQ(c101["memory"], 4096);
  EXPECT_EQ(c101["cpulimit"], "2");

  // Datacenter options: bwlimit is a property string.
  EXPECT_EQ(sim.Get("/cluster/options")["bwlimit"], "clone=51200,default=102400");

  // Replication: rate may be fractional, or missing.
  auto jobs = sim.Get("/cluster/replication");
  EXPECT_EQ(findBy(jobs, "id", "101-0")["rate"], 12.5);
  EXPECT_EQ(findBy(jobs, "id", "101-0")["guest"], 101);
  EXPECT_FALSE(findBy(jobs, "id", "200-0").contains("rate"));

  // Guests without backup.
  auto nb = sim.Get("/cluster/backup-info/not-backed-up");
  ASSERT_EQ(nb.size(), 2u);
  EXPECT_EQ(findBy(nb, "vmid", 101)["name"], "db01");
  EXPECT_EQ(findBy(nb, "vmid", 200)["type"], "lxc");

  // ZFS: counters may be fractional, and missing on spare rows.
  auto tree = sim.Get("/nodes/pve1/disks/zfs/rpool");
  // Three levels down the first top-level child, the second entry is a leaf disk whose read
  // counter is fractional.
  const auto& leaf = tree["children"][0]["children"][0]["children"][1];
  EXPECT_EQ(leaf["read"], 1.2);
  EXPECT_EQ(leaf["cksum"], 3);
  // The second top-level child holds the spares; a spare row carries a state but no error
  // counters.
  const auto& spare = tree["children"][1]["children"][0];
  EXPECT_EQ(spare["state"], "AVAIL");
  EXPECT_FALSE(spare.contains("read"));
  auto pools = sim.Get("/nodes/pve1/disks/zfs");
  ASSERT_EQ(pools.size(), 1u);
  // The pool list leaves out the detail tree, which only the per-pool endpoint returns.
  EXPECT_FALSE(pools[0].contains("detail"));
  EXPECT_EQ(pools[0]["health"], "DEGRADED");
  // A node without pools answers with an empty list, not with an error.
  EXPECT_TRUE(sim.Get("/nodes/pve2/disks/zfs").empty());

  // Storage definitions.
  auto storages = sim.Get("/storage");
  EXPECT_EQ(findBy(storages, "storage", "local-lvm")["content"], "rootdir,images");
  EXPECT_EQ(findBy(storages, "storage", "ceph-rbd")["type"], "rbd");
}

// Each UPID must match the pattern: node, three eight-digit uppercase hex fields, type, id
// (possibly empty), user and a trailing colon. The hex fields, read in base 16, must equal the
// record's pid, pstart and starttime, and the text fields its node, type and id.
TEST(PvesimApi, TasksLookLikeTheRealList) {
  SimServer sim;
  auto tasks = sim.Get("/cluster/tasks");
  ASSERT_EQ(tasks.size(), 3u);
  std::regex upid("UPID:([^:]+):([0-9A-F]{8}):([0-9A-F]{8}):([0-9A-F]{8}):([^:]+):([^:]*):([^:]+):");
  for (const auto& t : tasks) {
    SCOPED_TRACE(t.dump());
    std::smatch m;
    std::string u = t["upid"];
    ASSERT_TRUE(std::regex_match(u, m, upid));
    EXPECT_EQ(m[1], t["node"].get<std::string>());
    EXPECT_EQ(std::stoll(m[2], nullptr, 16), t["pid"].get<int64_t>());
    EXPECT_EQ(std::stoll(m[3], nullptr, 16), t["pstart"].get<int64_t>());
    EXPECT_EQ(std::stoll(m[4], nullptr, 16), t["starttime"].get<int64_t>());
    EXPECT_EQ(m[5], t["type"].get<std::string>());
    EXPECT_EQ(m[6], t["id"].get<std::string>());
  }
  // The vzdump task on pve1 is the running one; a running task has neither endtime nor status.
  Json running;
  for (const auto& t : tasks)
    if (t["node"] == "pve1" && t["type"] == "vzdump") running = t;
  ASSERT_TRUE(running.is_object());
  EXPECT_FALSE(running.contains("endtime"));
  EXPECT_FALSE(running.contains("status"));
  // The first task found on pve2 is the finished one, which reports its end time and an error
  // status.
  auto failed = findBy(tasks, "node", "pve2");
  EXPECT_EQ(failed["status"], "job errors");
  EXPECT_EQ(failed["endtime"], 1700000500);
}

// GetOrdered keeps keys in the order the server sent them; the test only requires that this order
// is not alphabetical, so a server that sorts keys fails.
TEST(PvesimApi, ObjectKeysAreNotSorted) {
  SimServer sim;
  auto cfg = sim.GetOrdered("/nodes/pve1/qemu/100/config");
  std::vector<std::string> keys;
  for (auto it = cfg.begin(); it != cfg.end(); ++it) keys.push_back(it.key());
  EXPECT_FALSE(std::is_sorted(keys.begin(), keys.end()));
}

// Two hundred requests go over one client, and the first answer must announce Keep-Alive. Stop
// must then still return 0 while the connection stays open.
TEST(PvesimApi, KeepsConnectionsAliveAndStopsCleanly) {
  SimServer sim;
  auto client = sim.Client();
  for (int i = 0; i < 200; ++i) {
    auto res = client.Get("/api2/json/cluster/tasks");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    if (i == 0) {
      EXPECT_EQ(res->get_header_value("Connection"), "Keep-Alive");
    }
  }
  // The client still holds its connection open; SIGTERM must end the server anyway.
  EXPECT_EQ(sim.Stop(), 0);
}

// Each broken scenario is passed to the serve command with port 0 and --quiet. Loading must fail
// before the server starts: exit status 1, and stderr holds the expected message as a substring.
TEST(PvesimApi, BrokenScenariosAreRefusedAtStart) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {R"({"guests":[{"vmid":100,"node":"pve9"}]})", "node 'pve9' is not defined"},
      {R"({"nodes":[{"name":"pve1"}],"guests":[{"vmid":100,"node":"pve1"},{"vmid":100,"node":"pve1"}]})",
       "defined twice"},
      {R"({"nodes":[{"name":"pve1"}],"guests":[{"vmid":5,"node":"pve1"}]})", "between 100 and"},
      {R"({"gusts":[]})", "unknown section 'gusts'"},
      {R"({"nodes":[{"name":"pve1"}],"tasks":[{"node":"pve1"}]})", "'node' and 'type' are required"},
      {"[1,2", "not valid JSON"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    std::string path = dir.Write("bad.json", text);
    auto r = RunProcess({.argv = {PvesimBinary(), "serve", "--scenario", path, "--listen", "127.0.0.1:0", "--quiet"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// Loads the demo scenario from the source tree instead of the default one.
TEST(PvesimApi, DemoScenarioLoads) {
  SimServer::Options o;
  o.scenario = std::string(KORVANE_SOURCE_DIR) + "/sim/scenarios/demo.json";
  SimServer sim(o);
  auto vms = sim.Get("/cluster/resources?type=vm");
  EXPECT_EQ(vms.size(), 12u);
  EXPECT_EQ(sim.Get("/nodes").size(), 3u);
  EXPECT_EQ(findBy(vms, "vmid", 9000)["template"], 1);
  EXPECT_EQ(sim.Get("/nodes/pve3/disks/zfs").size(), 2u);

  // What the advice checks find there: guests no job covers, limits missing
  // for some operations, a job without rate, pools without redundancy or in trouble.
  std::vector<int> uncovered;
  for (const auto& e : sim.Get("/cluster/backup-info/not-backed-up")) uncovered.push_back(e["vmid"]);
  // The comparison is between whole vectors, so the listing order 107 then 9001 matters.
  EXPECT_EQ(uncovered, (std::vector<int>{107, 9001}));
  // A job's vmid is comma-separated text, so the disabled job's guest compares as the string
  // "106", not a number.
  EXPECT_EQ(findBy(sim.Get("/cluster/backup"), "enabled", 0)["vmid"], "106");
  EXPECT_EQ(sim.Get("/cluster/options")["bwlimit"], "clone=51200,migration=102400");
  EXPECT_FALSE(findBy(sim.Get("/cluster/replication"), "id", "201-0").contains("rate"));
  // Every pool listed on pve2 and pve3 has its tree checked by ExpectPoolTree against that pool's
  // name.
  for (const char* node : {"pve2", "pve3"})
    for (const auto& pool : sim.Get(std::string("/nodes/") + node + "/disks/zfs"))
      ExpectPoolTree(sim.Get(std::string("/nodes/") + node + "/disks/zfs/" + pool["name"].get<std::string>()),
                     pool["name"]);
  EXPECT_EQ(sim.Get("/nodes/pve3/disks/zfs/tank")["children"][0]["children"][0]["children"][1]["cksum"], 37);
}

}  // namespace
}  // namespace korvane::testing
