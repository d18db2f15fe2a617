// Writing guest configurations: fields, value types, digest, parameter checks,
// and the log of what the cluster received.
#include <gtest/gtest.h>

#include "support/sim_server.h"

namespace korvane::testing {
namespace {

// Config path of guest 100 on pve1, which these tests write to.
constexpr const char* kConfig = "/nodes/pve1/qemu/100/config";

// Percent escapes in the form decode to colons, commas and equals signs, and + decodes to a space.
// A successful PUT answers with data null, and the write log records method, path, status, content
// type and the decoded fields until DELETE clears it.
TEST(PvesimConfig, PutAppliesFieldsAndChangesTheDigest) {
  SimServer sim;
  auto before = sim.Get(kConfig);
  auto res = sim.Put(kConfig, "onboot=0&scsi0=local-lvm%3Avm-100-disk-0%2Ciothread%3D1%2Csize%3D32G%2Cdiscard%3Don&startup=order%3D1%2Cup%3D30&description=two+words");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), Json::parse(R"({"data":null})"));

  auto after = sim.Get(kConfig);
  EXPECT_EQ(after["onboot"], 0);
  EXPECT_EQ(after["scsi0"], "local-lvm:vm-100-disk-0,iothread=1,size=32G,discard=on");
  EXPECT_EQ(after["startup"], "order=1,up=30");
  EXPECT_EQ(after["description"], "two words");
  EXPECT_EQ(after["name"], before["name"]);  // untouched keys stay
  EXPECT_NE(after["digest"], before["digest"]);

  auto writes = sim.Ctl("GET", "/writes");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["method"], "PUT");
  EXPECT_EQ(writes[0]["path"], kConfig);
  EXPECT_EQ(writes[0]["status"], 200);
  EXPECT_EQ(writes[0]["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(writes[0]["fields"]["scsi0"], "local-lvm:vm-100-disk-0,iothread=1,size=32G,discard=on");
  EXPECT_EQ(writes[0]["fields"]["description"], "two words");
  sim.Ctl("DELETE", "/writes");
  EXPECT_TRUE(sim.Ctl("GET", "/writes").empty());
}

struct TypeCase {
  const char* path;
  const char* key;
  const char* value;
  Json expected;
};

// The key decides the stored type: onboot maps "yes" to 1, cores becomes a number, agent and
// cpulimit stay text, and memory keeps the type the guest's existing value has.
TEST(PvesimConfig, WrittenValuesComeBackInTheSchemaType) {
  SimServer sim;
  const TypeCase cases[] = {
      {kConfig, "onboot", "yes", 1},
      {kConfig, "cores", "4", 4},
      {kConfig, "numa", "off", 0},
      {kConfig, "agent", "1", "1"},
      {kConfig, "cpulimit", "1.5", "1.5"},
      {kConfig, "startup", "order=3", "order=3"},
      {kConfig, "net1", "virtio,bridge=vmbr1,rate=100", "virtio,bridge=vmbr1,rate=100"},
      {kConfig, "memory", "4096", "4096"},                      // text on this guest stays text
      {"/nodes/pve1/qemu/101/config", "memory", "8192", 8192},  // number stays number
      {"/nodes/pve1/qemu/101/config", "balloon", "0", 0},
      {"/nodes/pve2/lxc/200/config", "swap", "1024", 1024},
      {"/nodes/pve2/lxc/200/config", "mp0", "local-lvm:8,mp=/data", "local-lvm:8,mp=/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // The value is percent-encoded so commas, equals signs and colons arrive unchanged.
    auto res = sim.Put(c.path, std::string(c.key) + "=" + httplib::detail::encode_query_param(c.value));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->reason;
    EXPECT_EQ(sim.Get(c.path)[c.key], c.expected);
  }
}

// A digest that no longer matches gives 500, and the value stays as it was; the current digest is
// accepted. A change made through the control endpoint also changes the digest.
TEST(PvesimConfig, StaleDigestIsRefused) {
  SimServer sim;
  std::string old = sim.Get(kConfig)["digest"];
  ASSERT_EQ(sim.Put(kConfig, "cores=3")->status, 200);
  auto res = sim.Put(kConfig, "cores=5&digest=" + old);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->reason, "detected modified configuration - file changed by another user? Try again.");
  EXPECT_EQ(sim.Get(kConfig)["cores"], 3);

  std::string current = sim.Get(kConfig)["digest"];
  EXPECT_EQ(sim.Put(kConfig, "cores=5&digest=" + current)->status, 200);
  EXPECT_EQ(sim.Get(kConfig)["cores"], 5);

  // A change made behind the client's back also makes its digest stale.
  current = sim.Get(kConfig)["digest"];
  sim.Ctl("POST", "/guest", {{"vmid", 100}, {"set", {{"cores", 6}}}});
  EXPECT_EQ(sim.Put(kConfig, "cores=7&digest=" + current)->status, 500);
}

struct RefusalCase {
  const char* form;
  int status;
  const char* reason;
  const char* errorKey;  // nullptr: no per-parameter error
};

// Each refusal leaves the digest untouched, yet every one is logged, so the write count equals the
// number of cases. Setting and deleting the same key in one request is refused under delete, and
// an empty form gives 500 without per-parameter errors.
TEST(PvesimConfig, InvalidWritesAreRefusedAndChangeNothing) {
  SimServer sim;
  std::string digest = sim.Get(kConfig)["digest"];
  const RefusalCase cases[] = {
      {"bogus=1", 400, "Parameter verification failed.", "bogus"},
      {"onboot=maybe", 400, "Parameter verification failed.", "onboot"},
      {"cores=two", 400, "Parameter verification failed.", "cores"},
      {"scsi31=local-lvm:1", 400, "Parameter verification failed.", "scsi31"},
      {"onboot=1&delete=onboot", 400, "Parameter verification failed.", "delete"},
      {"cores=1&bogus=2", 400, "Parameter verification failed.", "bogus"},
      {"", 500, "no options specified", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto res = sim.Put(kConfig, c.form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->reason, c.reason);
    auto body = Json::parse(res->body);
    if (c.errorKey) {
      EXPECT_TRUE(body["errors"].contains(c.errorKey)) << body;
    }
  }
  EXPECT_EQ(sim.Get(kConfig)["digest"], digest);
  EXPECT_EQ(sim.Ctl("GET", "/writes").size(), std::size(cases));
}

// The description holds bytes that are not valid UTF-8; the write succeeds, and state, writes and
// health must still answer with parseable JSON.
TEST(PvesimConfig, BytesThatAreNotUtf8DoNotBreakTheControlEndpoint) {
  SimServer sim;
  ASSERT_EQ(sim.Put(kConfig, "description=caf%E9%FF")->status, 200);
  auto state = sim.Ctl("GET", "/state");
  EXPECT_EQ(state["guests"].size(), 5u);
  auto writes = sim.Ctl("GET", "/writes");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["status"], 200);
  EXPECT_EQ(sim.Ctl("GET", "/health")["ok"], true);
}

// delete takes a comma-separated key list, here sent as %2C.
TEST(PvesimConfig, DeleteRemovesKeys) {
  SimServer sim;
  ASSERT_EQ(sim.Put(kConfig, "delete=agent%2Conboot")->status, 200);
  auto cfg = sim.Get(kConfig);
  EXPECT_FALSE(cfg.contains("agent"));
  EXPECT_FALSE(cfg.contains("onboot"));
}

// A JSON body is accepted in place of a form, and its numbers arrive as numbers.
TEST(PvesimConfig, JsonBodiesAreAcceptedToo) {
  SimServer sim;
  auto res = sim.Client().Put(std::string("/api2/json") + kConfig, R"({"cores":6,"tags":"web"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto cfg = sim.Get(kConfig);
  EXPECT_EQ(cfg["cores"], 6);
  EXPECT_EQ(cfg["tags"], "web");
}

// POST returns a UPID in data whose type is qmconfig and whose id is 100; the change is already
// applied when the answer arrives, and the task appears in the task list.
TEST(PvesimConfig, PostWritesAsynchronouslyWithATask) {
  SimServer sim;
  auto res = sim.Client().Post(std::string("/api2/json") + kConfig, "cores=8", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  std::string upid = Json::parse(res->body)["data"];
  EXPECT_NE(upid.find(":qmconfig:100:"), std::string::npos);
  EXPECT_EQ(sim.Get(kConfig)["cores"], 8);
  bool listed = false;
  for (const auto& t : sim.Get("/cluster/tasks")) listed = listed || t["upid"] == upid;
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace korvane::testing
