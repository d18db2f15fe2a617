// The scenario generator for benchmarks.
#include <gtest/gtest.h>

#include "support/sim_server.h"

namespace korvane::testing {
namespace {

ProcessResult generate(std::vector<std::string> args) {
  args.insert(args.begin(), {PvesimBinary(), "generate"});
  return RunProcess({.argv = args});
}

TEST(PvesimGenerate, SameSeedSameScenario) {
  auto a = generate({"--nodes", "2", "--guests", "50", "--tasks", "80", "--seed", "7"});
  auto b = generate({"--nodes", "2", "--guests", "50", "--tasks", "80", "--seed", "7"});
  auto c = generate({"--nodes", "2", "--guests", "50", "--tasks", "80", "--seed", "8"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out, c.out);
}

TEST(PvesimGenerate, OutputLoadsAndServesEverything) {
  auto g = generate({"--nodes", "3", "--guests", "600", "--tasks", "1500", "--seed", "3"});
  ASSERT_EQ(g.status, 0) << g.err;
  TempDir dir;
  SimServer::Options o;
  o.scenario = dir.Write("big.json", g.out);
  SimServer sim(o);
  EXPECT_EQ(sim.Get("/nodes").size(), 3u);
  auto vms = sim.Get("/cluster/resources?type=vm");
  EXPECT_EQ(vms.size(), 600u);
  EXPECT_EQ(sim.Get("/cluster/tasks").size(), 1500u);
  auto first = vms[0];
  std::string path = "/nodes/" + first["node"].get<std::string>() + "/" + first["type"].get<std::string>() + "/" +
                     std::to_string(first["vmid"].get<int>()) + "/config";
  EXPECT_TRUE(sim.Get(path).contains("digest"));
}

TEST(PvesimGenerate, BadArgumentsAreRefused) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--guests", "many"}, {"--frobs", "1"}, {"--nodes"}}) {
    auto r = generate(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
}  // namespace korvane::testing
