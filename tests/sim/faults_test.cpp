// Injected faults: error answers, broken JSON, slow answers, dropped connections.
#include <gtest/gtest.h>

#include "support/sim_server.h"

namespace korvane::testing {
namespace {

TEST(PvesimFaults, StatusFaultAnswersForCountTimes) {
  SimServer sim;
  // count 2 limits the fault to two matching requests, and reason and body replace the normal
  // status line and payload exactly.
  auto f = sim.Ctl("POST", "/faults", {{"method", "GET"}, {"path", "/api2/json/cluster/tasks"}, {"status", 500},
                                       {"reason", "pveproxy is restarting"}, {"body", R"({"data":null,"x":1})"}, {"count", 2}});
  // The echoed fault shows the path without its /api2/json prefix.
  EXPECT_EQ(f["path"], "/cluster/tasks");
  auto client = sim.Client();
  for (int i = 0; i < 2; ++i) {
    auto res = client.Get("/api2/json/cluster/tasks");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->reason, "pveproxy is restarting");
    EXPECT_EQ(res->body, R"({"data":null,"x":1})");
  }
  // On the third request the count is used up, so the normal 200 answer is back and the fault is
  // no longer listed.
  auto res = client.Get("/api2/json/cluster/tasks");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(sim.Ctl("GET", "/faults").empty());
}

TEST(PvesimFaults, MatchByMethodAndPathPrefix) {
  SimServer sim;
  // With match "prefix", any path beginning with /nodes/pve1 matches, but only for PUT. Without a
  // count, the fault stays.
  sim.Ctl("POST", "/faults", {{"method", "PUT"}, {"path", "/nodes/pve1"}, {"match", "prefix"}, {"status", 503}});
  auto client = sim.Client();
  EXPECT_EQ(client.Get("/api2/json/nodes/pve1/qemu/100/config")->status, 200);  // other method
  auto put = sim.Put("/nodes/pve1/qemu/100/config", "cores=9");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 503);
  // No reason was given, so the standard phrase for 503 is sent.
  EXPECT_EQ(put->reason, "Service Unavailable");
  EXPECT_NE(sim.Get("/nodes/pve1/qemu/100/config")["cores"], 9);  // nothing was applied
  EXPECT_EQ(sim.Put("/nodes/pve2/lxc/200/config", "cores=2")->status, 200);

  // Both PUTs are recorded, including the refused one, with its status and the submitted fields as
  // strings.
  auto writes = sim.Ctl("GET", "/writes");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["status"], 503);
  EXPECT_EQ(writes[0]["fields"]["cores"], "9");
  // hits counts only the one PUT that matched, not the GET or the pve2 PUT.
  EXPECT_EQ(sim.Ctl("GET", "/faults")[0]["hits"], 1);
}

TEST(PvesimFaults, MalformedJsonKeepsTheStatus) {
  SimServer sim;
  // Without a status, malformed keeps the normal 200 and only breaks the body.
  sim.Ctl("POST", "/faults", {{"path", "/cluster/resources"}, {"malformed", true}, {"count", 1}});
  auto res = sim.Client().Get("/api2/json/cluster/resources?type=vm");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // With exceptions off, parse returns a discarded value instead of throwing.
  EXPECT_TRUE(Json::parse(res->body, nullptr, false).is_discarded()) << res->body;
  // The single count is spent, so the helper's strict parse succeeds now.
  EXPECT_NO_THROW(sim.Get("/cluster/resources?type=vm"));
}

TEST(PvesimFaults, SlowAnswersRunIntoClientTimeouts) {
  SimServer sim;
  sim.Ctl("POST", "/faults", {{"path", "/nodes"}, {"delay_ms", 3000}});
  auto slow = sim.Client();
  // 200000 microseconds is a 0.2 s read timeout, well under the 3000 ms delay, so the Get has no
  // result.
  slow.set_read_timeout(0, 200000);
  EXPECT_FALSE(slow.Get("/api2/json/nodes"));
  // The request counts as a hit even though the client gave up.
  EXPECT_EQ(sim.Ctl("GET", "/faults")[0]["hits"], 1);
  // DELETE removes every fault, so the next Get is answered without delay.
  sim.Ctl("DELETE", "/faults");
  EXPECT_EQ(sim.Get("/nodes").size(), 3u);
}

TEST(PvesimFaults, DroppedConnectionGivesNoAnswer) {
  SimServer sim;
  // Method "*" matches any method.
  sim.Ctl("POST", "/faults", {{"method", "*"}, {"path", "/nodes"}, {"drop", true}, {"count", 1}});
  EXPECT_FALSE(sim.Client().Get("/api2/json/nodes"));
  EXPECT_EQ(sim.Get("/nodes").size(), 3u);
}

TEST(PvesimFaults, FaultsComeBeforeTheTokenCheck) {
  SimServer sim;
  sim.Ctl("POST", "/faults", {{"path", "/nodes"}, {"status", 502}});
  // A client without a token still gets the fault's 502 instead of a 401.
  auto res = sim.Client(false).Get("/api2/json/nodes");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
}

TEST(PvesimFaults, BadFaultDefinitionsAreRefused) {
  SimServer sim;
  // In order: only a path, status 42, an unknown match mode, a zero count, and a status given as a
  // string.
  const Json cases[] = {
      {{"path", "/nodes"}},
      {{"path", "/nodes"}, {"status", 42}},
      {{"path", "/nodes"}, {"status", 500}, {"match", "regex"}},
      {{"path", "/nodes"}, {"status", 500}, {"count", 0}},
      {{"path", "/nodes"}, {"status", "500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump());
    // Control is used instead of Ctl, because Ctl throws on any status other than 200.
    auto [status, body] = sim.Control("POST", "/faults", c);
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(body.contains("error"));
  }
  // None of the refused definitions was stored.
  EXPECT_TRUE(sim.Ctl("GET", "/faults").empty());
}

}  // namespace
}  // namespace korvane::testing
