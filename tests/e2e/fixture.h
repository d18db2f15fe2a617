#pragma once
// The fixture of the end-to-end tests: the real korvane binary against a
// running pvesim, in a directory of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/prose.h"
#include "support/sim_server.h"
#include "support/temp_dir.h"

namespace korvane::testing {

// How often text stands in output.
inline int occurrences(const std::string& output, const std::string& text) {
  int found = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++found;
  return found;
}

inline std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < output.size(); start = end + 1) {
    end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
  }
  return lines;
}

class EndToEnd : public ::testing::Test {
 protected:
  // A configuration in api mode for the whole cluster; pve2 has its own profile.
  std::string writeConfig(const std::string& extra, const std::string& mode = "api") {
    return dir_.Write("config.yaml", "mode: " + mode + "\npoll_interval: 1s\nstate_file: " + statePath() +
                                         "\napi:\n  url: " + sim_.URL() +
                                         "\n  token_id: root@pam!korvane\n"
                                         "defaults: {mbps_rd: 300, mbps_wr: 200}\n"
                                         "rules:\n  discard: enforce\n  guest_agent: report\n"
                                         "nodes:\n  pve2:\n    pools:\n      local-lvm: {iops: 500}\n" +
                                         extra);
  }
  std::string statePath() const { return (dir_ / "state" / "state.json").string(); }
  std::vector<std::string> env() const {
    return {"KORVANE_TOKEN_SECRET=s3cret", "PATH=" + PveshBinary().parent_path().string() + ":/usr/bin:/bin",
            "PVESIM_URL=" + sim_.URL(), std::string("PVESIM_TOKEN=") + kToken, "TZ=UTC"};
  }
  // korvane in the background, its output in the test directory under name.
  Process start(const std::string& config, const std::string& name = "korvane",
                const std::vector<std::string>& extraEnv = {}) const {
    std::vector<std::string> vars = env();
    vars.insert(vars.end(), extraEnv.begin(), extraEnv.end());
    return Process({.argv = {KorvaneBinary(), "-config", config}, .env = vars, .streams = dir_ / name});
  }
  // Waits until stdout holds text `times` times.
  static bool waitFor(const Process& k, const std::string& text, int times = 1) {
    return WaitUntil([&] { return occurrences(k.Out(), text) >= times; });
  }
  Json guest(int vmid) const {
    const Json state = sim_.Ctl("GET", "/state");
    for (const auto& g : state["guests"]) {
      if (g["vmid"] == vmid) return g["config"];
    }
    return Json();
  }
  // Waits until the state file holds the mark.
  bool waitForMark(int64_t mark) const {
    const std::string want = "\"last_end_time\":" + std::to_string(mark) + "}";
    return WaitUntil([&] { return ReadFile(statePath()).find(want) != std::string::npos; });
  }
  // Tasks that end in the second the service started count as before it:
  // let the clock move on before making new ones.
  static void nextSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
  Json clone(int source, int newid, const std::string& target) {
    return sim_.Ctl("POST", "/clone", {{"vmid", source}, {"newid", newid}, {"target", target}});
  }

  TempDir dir_;
  SimServer sim_;
};

// What -check finds in the small cluster: two guests without backup, a
// replication job without rate, a degraded pool with error counters; the
// reasons and actions masked (compare MaskProse(output) with it).
inline const std::string kSmallFindings =
    "4 Befund(e):\n"
    "\n"
    "backup_coverage\n"
    "  - VM 101 (db01) auf pve1\n"
    "  - Container 200 (dns01) auf pve2\n"
    "\n"
    "  Warum:   …\n"
    "  Was tun: …\n"
    "\n"
    "replication_rate\n"
    "  - Replikationsauftrag 200-0 (pve2 → pve1) läuft ungebremst\n"
    "\n"
    "  Warum:   …\n"
    "  Was tun: …\n"
    "\n"
    "zfs_health\n"
    "  - Pool rpool auf pve1: Zustand DEGRADED; Fehlerzähler an sdb3 (L1.2/S0/P3)\n"
    "\n"
    "  Warum:   …\n"
    "  Was tun: …\n";

}  // namespace korvane::testing
