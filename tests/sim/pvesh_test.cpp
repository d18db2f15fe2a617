// The pvesh front: bare, sorted JSON on success; the message on standard error
// and exit status 255 on failure.
#include <chrono>

#include <gtest/gtest.h>

#include "support/sim_server.h"

namespace korvane::testing {
namespace {

// Each test gets a fresh simulator, and pvesh() points the front at it through PVESIM_URL.
class PveshFront : public ::testing::Test {
protected:
  // PVESIM_TOKEN is always removed from the inherited environment and set again only when
  // withToken is true, so the runner's own environment cannot supply a token.
  ProcessResult pvesh(std::vector<std::string> args, bool withToken = true, std::vector<std::string> env = {}) {
    args.insert(args.begin(), PveshBinary());
    env.push_back("PVESIM_URL=" + sim.URL());
    if (withToken) env.push_back(std::string("PVESIM_TOKEN=") + kToken);
    return RunProcess({.argv = args, .env = env, .unsetEnv = {"PVESIM_TOKEN"}});
  }
  SimServer sim;
};

TEST_F(PveshFront, GetPrintsTheBarePayloadWithSortedKeys) {
  auto r = pvesh({"get", "/nodes/pve1/qemu/100/config", "--output-format", "json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // Json::parse throws on output that is not JSON, which fails the test.
  auto parsed = Json::parse(r.out);
  EXPECT_FALSE(parsed.contains("data"));
  EXPECT_EQ(parsed["name"], "web01");
  // Dumping the parsed value again gives compact text with sorted keys, so equality shows that
  // pvesh printed exactly that form plus one newline.
  EXPECT_EQ(r.out, parsed.dump() + "\n");  // compact, keys in byte order
  // The printed payload equals the API's data member.
  EXPECT_EQ(parsed, sim.Get("/nodes/pve1/qemu/100/config"));
}

TEST_F(PveshFront, TypeOptionBecomesAQueryParameter) {
  // The small scenario holds five guests, all of type qemu or lxc; other resource types must be
  // filtered out.
  auto r = pvesh({"get", "/cluster/resources", "--type", "vm", "--output-format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto list = Json::parse(r.out);
  ASSERT_EQ(list.size(), 5u);
  for (const auto& e : list) EXPECT_TRUE(e["type"] == "qemu" || e["type"] == "lxc");
}

TEST_F(PveshFront, SetWritesEachValueUnchangedAndPrintsNothing) {
  // Values with commas, spaces, & and = must arrive unchanged, so the front must encode the form
  // correctly.
  auto r = pvesh({"set", "/nodes/pve1/qemu/100/config", "-scsi0", "local-lvm:vm-100-disk-0,size=32G,discard=on",
                  "-description", "a b&c=d", "-onboot", "0", "--output-format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto cfg = sim.Get("/nodes/pve1/qemu/100/config");
  EXPECT_EQ(cfg["scsi0"], "local-lvm:vm-100-disk-0,size=32G,discard=on");
  EXPECT_EQ(cfg["description"], "a b&c=d");
  // onboot is stored as the number 0, though it was sent as text.
  EXPECT_EQ(cfg["onboot"], 0);
  auto writes = sim.Ctl("GET", "/writes");
  ASSERT_EQ(writes.size(), 1u);
  // The write log keeps the field exactly as it was sent.
  EXPECT_EQ(writes[0]["fields"]["description"], "a b&c=d");
}

TEST_F(PveshFront, DeleteRemovesTheNamedKeys) {
  // -delete takes a comma-separated list of keys and combines with a set in the same call.
  auto r = pvesh({"set", "/nodes/pve1/qemu/100/config", "-delete", "agent,onboot", "-cores", "4"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto cfg = sim.Get("/nodes/pve1/qemu/100/config");
  EXPECT_FALSE(cfg.contains("agent"));
  EXPECT_FALSE(cfg.contains("onboot"));
  EXPECT_EQ(cfg["cores"], 4);
}

struct FailureCase {
  std::vector<std::string> args;
  bool token;
  std::string stderrText;
};

// Every failure must exit with 255, print nothing on standard output and put exactly this message
// on standard error. This includes the 401 without a token and an unknown subcommand.
TEST_F(PveshFront, FailuresGoToStandardErrorWithStatus255) {
  const FailureCase cases[] = {
      {{"get", "/nodes/pve1/qemu/999/config", "--output-format", "json"}, true,
       "Configuration file 'nodes/pve1/qemu-server/999.conf' does not exist\n"},
      {{"get", "/nope", "--output-format", "json"}, true, "No 'get' handler defined for '/nope'\n"},
      {{"set", "/nodes/pve1/qemu/100/config", "-bogus", "1", "--output-format", "json"}, true,
       "400 Parameter verification failed.\nbogus: property is not defined in schema and the schema does not allow "
       "additional properties\n"},
      {{"get", "/nodes", "--output-format", "json"}, false, "401 No ticket\n"},
      {{"frobnicate", "/nodes"}, true, "unknown command 'pvesh frobnicate'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = pvesh(c.args, c.token);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.stderrText);
  }
}

TEST_F(PveshFront, NoSimulatorMeansFailure) {
  // The port is saved before stopping, so the front is pointed at a port where nothing listens.
  int port = sim.Port();
  sim.Stop();
  auto r = RunProcess({.argv = {PveshBinary(), "get", "/nodes", "--output-format", "json"},
                       .env = {"PVESIM_URL=http://127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
  // With PVESIM_URL unset, the front also fails with 255.
  auto unset = RunProcess({.argv = {PveshBinary(), "get", "/nodes"}, .unsetEnv = {"PVESIM_URL"}});
  EXPECT_EQ(unset.status, 255);
}

TEST_F(PveshFront, PrettyFormatIndentsLikePerl) {
  auto r = pvesh({"get", "/cluster/options", "--output-format", "json-pretty"});
  ASSERT_EQ(r.status, 0);
  // Three-space indents and a space on each side of the colon, with keys sorted.
  EXPECT_EQ(r.out, "{\n   \"bwlimit\" : \"clone=51200,default=102400\",\n   \"keyboard\" : \"de\"\n}\n");
}

TEST_F(PveshFront, BrokenAnswersArePassedOn) {
  // Without a count, the fault stays for every call.
  sim.Ctl("POST", "/faults", {{"path", "/cluster/tasks"}, {"malformed", true}});
  auto r = pvesh({"get", "/cluster/tasks", "--output-format", "json"});
  // The front passes the broken body through and still exits with 0; it does not check the JSON.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Json::parse(r.out, nullptr, false).is_discarded()) << r.out;
}

TEST_F(PveshFront, StartUpDelayIsApplied) {
  const auto start = std::chrono::steady_clock::now();
  // PVESIM_PVESH_DELAY_MS=300 makes the run take at least 300 ms.
  auto r = pvesh({"get", "/version", "--output-format", "json"}, true, {"PVESIM_PVESH_DELAY_MS=300"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // A non-numeric delay is refused with 255 and this exact message.
  auto bad = pvesh({"get", "/version"}, true, {"PVESIM_PVESH_DELAY_MS=soon"});
  EXPECT_EQ(bad.status, 255);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "PVESIM_PVESH_DELAY_MS must be a whole number of milliseconds, not 'soon'\n");
}

TEST_F(PveshFront, WorksOverHttps) {
  SimServer::Options o;
  o.https = true;
  // A separate HTTPS server, reached through the URL API() gives, with the token set by hand.
  SimServer secure(o);
  auto r = RunProcess({.argv = {PveshBinary(), "get", "/nodes", "--output-format", "json"},
                       .env = {"PVESIM_URL=" + secure.API(), std::string("PVESIM_TOKEN=") + kToken}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out).size(), 3u);
}

}  // namespace
}  // namespace korvane::testing
