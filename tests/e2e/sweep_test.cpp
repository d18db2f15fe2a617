// The sweep with several guests at once writes exactly what one guest after
// another writes: the same lines in the same order, the same writes.
#include <algorithm>
#include <regex>
#include <string>

#include "e2e/fixture.h"

namespace korvane::testing {
namespace {

using ::testing::HasSubstr;

class SweepEndToEnd : public EndToEnd {
 protected:
  // A generated cluster of three nodes and 60 guests.
  static std::filesystem::path generated(const TempDir& dir) {
    auto r = RunProcess({.argv = {PvesimBinary().string(), "generate", "--nodes", "3", "--guests", "60", "--tasks",
                                  "0", "--seed", "7"}});
    if (r.status != 0) throw std::runtime_error("pvesim generate: " + r.err);
    return dir.Write("cluster.json", r.out);
  }

  struct Swept {
    int status;
    std::string out;     // without the time of each line
    std::string writes;  // method, path, body and status of every write, sorted: guests at once arrive in any order
  };

  Swept sweep(const SimServer& sim, const std::string& mode, int parallel) {
    sim.Ctl("POST", "/reset");
    // One guest's configuration cannot be read, another one's not written.
    const Json guests = sim.Ctl("GET", "/state")["guests"];
    const auto path = [&](int i) {
      return "/nodes/" + guests[i]["node"].get<std::string>() + "/" + guests[i]["type"].get<std::string>() + "/" +
             std::to_string(guests[i]["vmid"].get<int>()) + "/config";
    };
    sim.Ctl("POST", "/faults", {{"method", "GET"}, {"path", path(7)}, {"status", 500}, {"reason", "gesperrt"}});
    sim.Ctl("POST", "/faults", {{"method", "PUT"}, {"path", path(23)}, {"status", 500}, {"reason", "voll"}});
    const std::string config = dir_.Write(
        "sweep.yaml", "mode: " + mode + "\nonly_own_node: false\nsweep_parallel: " + std::to_string(parallel) + "\nstate_file: " +
                          statePath() + "\napi:\n  url: " + sim.URL() + "\n  token_id: root@pam!korvane\n" +
                          "defaults: {mbps_rd: 300, mbps_wr: 200}\nrules:\n  discard: enforce\n  ssd: report\n"
                          "  guest_agent: enforce\n  iothread: enforce\n  startup: {mode: enforce, up: 20s}\n"
                          "nodes:\n  pve2:\n    pools:\n      local-lvm: {iops: 500}\n");
    std::vector<std::string> vars = env();
    for (auto& var : vars) {
      if (var.starts_with("PVESIM_URL=")) var = "PVESIM_URL=" + sim.URL();
    }
    auto r = RunProcess({.argv = {KorvaneBinary(), "-config", config, "-sweep", "-debug"}, .env = vars});
    std::vector<std::string> lines;
    for (const auto& w : sim.Ctl("GET", "/writes")) {
      lines.push_back(w["method"].get<std::string>() + " " + w["path"].get<std::string>() + " " +
                      w["body"].get<std::string>() + " " + std::to_string(w["status"].get<int>()) + "\n");
    }
    std::sort(lines.begin(), lines.end());
    std::string writes;
    for (const auto& line : lines) writes += line;
    return {r.status, std::regex_replace(r.out, std::regex("^time=[^ ]+ ", std::regex::multiline), ""), writes};
  }
};

TEST_F(SweepEndToEnd, EightGuestsAtOnceWriteWhatOneAfterAnotherWrites) {
  SimServer::Options options;
  options.scenario = generated(dir_);
  SimServer big(options);
  for (const std::string mode : {"api", "local"}) {
    SCOPED_TRACE(mode);
    const Swept one = sweep(big, mode, 1);
    const Swept eight = sweep(big, mode, 8);
    EXPECT_EQ(one.status, 1);
    EXPECT_THAT(one.out, HasSubstr("msg=\"durchlauf abgeschlossen\" geprüft=60 "));
    EXPECT_THAT(one.out, HasSubstr("fehlgeschlagen=2\n"));
    EXPECT_GT(occurrences(one.out, "msg=\"wird ergänzt\""), 50);
    EXPECT_GT(occurrences(one.writes, "PUT "), 50);
    EXPECT_EQ(eight.status, one.status);
    EXPECT_EQ(eight.out, one.out);
    EXPECT_EQ(eight.writes, one.writes);
  }
}

}  // namespace
}  // namespace korvane::testing
