// The pvesim starter: a server that does not end cleanly fails the test, a
// server that cannot start is an error that says why.
#include "support/sim_server.h"

#include <signal.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace korvane::testing {
namespace {

TEST(SimServer, CrashFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        SimServer sim;
        ::kill(sim.Pid(), SIGKILL);
      },
      "pvesim serve ended with status 137");
}

TEST(SimServer, StartFailureSaysWhy) {
  SimServer::Options options;
  options.scenario = "/nonexistent/scenario.json";
  try {
    SimServer sim(options);
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("pvesim serve ended at start with status 1: "), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace korvane::testing
