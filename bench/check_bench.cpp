// -check against a large simulated cluster (pvesim generate: nodes with
// several ZFS pools each, thousands of guests, backup and replication jobs),
// in mode local (pvesim's pvesh front, with the real pvesh's start-up time as
// a per-call delay) and in mode api (REST over HTTP on 127.0.0.1).
//
// For each mode three runs:
//  - the program: the real korvane binary, "korvane -check", as a user runs it
//    (each distinct cluster question asked once per run, per-node and
//    per-pool questions four at once);
//  - the same check set in this process, with the default sharing (the
//    program's figure without process start and configuration load);
//  - the plain run: the set in this process with sharing switched off
//    (advice::Sharing{false, 1}), so every check asks its own questions, one
//    after another, as if the checks shared nothing.
// Reported: cluster calls (counted by the simulator), distinct questions, wall
// time, and whether both runs print the same bytes.
//
// With --memo-alone a fourth run shares the answers but fetches nothing ahead
// (advice::Sharing{true, 1}): what the warm-up adds to the memo.
//
// Options: --nodes N (32), --pools N (ZFS pools per node, 4), --guests N
// (10000), --delay-ms N (pvesh start-up per call, 1000), --only local|api,
// --memo-alone, --keep (leave the work directory).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "advice/advice.h"
#include "cmd/checks.h"
#include "config/config.h"
#include "proxmox/api.h"
#include "proxmox/local.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/sim_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvane::testing::Process;
using korvane::testing::RunProcess;
using korvane::testing::SimServer;

constexpr const char* kTokenID = "bench@pve!korvane";
constexpr const char* kTokenSecret = "6b0d3c5e-bench-4c1a-9d7e-000000000002";
constexpr double kLocalSpeedupTarget = 6.0;

struct Options {
  int nodes = 32;
  int pools = 4;
  int guests = 10'000;
  int delayMs = 1000;
  bool local = true;
  bool api = true;
  bool keep = false;
  bool memoAlone = false;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--nodes") o.nodes = std::stoi(next());
    else if (a == "--pools") o.pools = std::stoi(next());
    else if (a == "--guests") o.guests = std::stoi(next());
    else if (a == "--delay-ms") o.delayMs = std::stoi(next());
    else if (a == "--only") {
      std::string which = next();
      o.local = which == "local";
      o.api = which == "api";
      if (!o.local && !o.api) fail("--only takes local or api");
    } else if (a == "--keep") o.keep = true;
    else if (a == "--memo-alone") o.memoAlone = true;
    else fail("unknown option " + a);
  }
  return o;
}

fs::path generate(const fs::path& dir, const Options& o) {
  Process gen({.argv = {korvane::testing::PvesimBinary(), "generate", "--nodes", std::to_string(o.nodes), "--guests",
                        std::to_string(o.guests), "--tasks", "100", "--zfs-pools", std::to_string(o.pools), "--seed",
                        "1"},
               .streams = dir / "generate"});
  if (gen.Wait(std::chrono::seconds(300)) != 0) fail("pvesim generate failed: " + gen.Err());
  fs::path out = dir / "big.json";
  fs::rename(dir / "generate.out", out);
  return out;
}

std::string configText(const std::string& mode, const SimServer& sim, const fs::path& dir) {
  return fmt::format(
      "mode: {}\nnode: pve1\nstate_file: {}\ndefaults: {{mbps_rd: 300}}\n"
      "api:\n  url: {}\n  token_id: {}\n  token_secret: {}\n",
      mode, (dir / "state" / "state.json").string(), sim.URL(), kTokenID, kTokenSecret);
}

struct Counted {
  long calls = 0;
  long distinct = 0;
};

Counted requests(const SimServer& sim) {
  auto r = sim.Ctl("GET", "/requests");
  return {r["total"].get<long>(), static_cast<long>(r["by_path"].size())};
}

struct Run {
  std::string name;
  Counted counted;
  double wall = 0;
  std::string output;
};

// The program as a user runs it.
Run program(const std::string& mode, const SimServer& sim, const fs::path& config, const std::vector<std::string>& env) {
  sim.Ctl("DELETE", "/requests");
  auto start = Clock::now();
  auto r = RunProcess({.argv = {korvane::testing::KorvaneBinary(), "-config", config.string(), "-check"}, .env = env},
                      std::chrono::hours(2));
  double wall = seconds(Clock::now() - start);
  if (r.status != 0 && r.status != 1) fail(fmt::format("korvane -check ({}) ended with {}: {}", mode, r.status, r.err));
  return {"korvane -check", requests(sim), wall, r.out + r.err};
}

// The same set in this process, with the given sharing.
Run inProcess(const std::string& name, const std::string& mode, const SimServer& sim, const std::string& text,
              korvane::advice::Sharing sharing) {
  korvane::config::Environment env;
  env.Hostname = [] { return korvane::base::Result<std::string>("pve1"); };
  auto cfg = korvane::config::LoadText(text, env);
  if (!cfg) fail("configuration: " + cfg.error().Message());
  std::unique_ptr<korvane::proxmox::Client> client;
  if (mode == "api") {
    client = std::make_unique<korvane::proxmox::APIClient>(cfg->API.URL, cfg->API.TokenID, cfg->API.TokenSecret, false);
  } else {
    client = std::make_unique<korvane::proxmox::LocalClient>();
  }
  auto set = cfg->AdviceFor("pve1");
  if (!set) fail("advice: " + set.error().Message());
  sim.Ctl("DELETE", "/requests");
  auto start = Clock::now();
  korvane::advice::Outcome outcome = set->Run(std::stop_token{}, *client, sharing);
  double wall = seconds(Clock::now() - start);
  // What the program prints for it, on stdout or stderr.
  std::string output;
  if (outcome.Errors.empty()) {
    output = korvane::cmd::findingsText(outcome.Findings);
  } else {
    for (const auto& e : outcome.Errors) output += "nicht geprüft: " + e.Message() + "\n";
  }
  return {name, requests(sim), wall, output};
}

// The program's stderr ends in its failure line (with a time); compare up to it.
std::string withoutFailureLine(const std::string& output) {
  size_t at = output.find(" ERROR dienst beendet");
  if (at == std::string::npos) return output;
  size_t lineStart = output.rfind('\n', at);
  return output.substr(0, lineStart == std::string::npos ? 0 : lineStart + 1);
}

void report(const std::string& mode, const std::vector<Run>& runs) {
  const Run& program = runs[0];
  const Run& shared = runs[1];
  const Run& literal = runs[2];
  fmt::print("\nmode {}\n", mode);
  fmt::print("  {:<30} {:>7} {:>9} {:>10}\n", "run", "calls", "distinct", "wall s");
  for (const Run& r : runs) {
    fmt::print("  {:<30} {:>7} {:>9} {:>10.2f}\n", r.name, r.counted.calls, r.counted.distinct, r.wall);
  }
  bool same = true;
  for (const Run& r : runs) same = same && withoutFailureLine(r.output) == withoutFailureLine(program.output);
  fmt::print("  same output: {}   program's calls = distinct questions: {}\n", same ? "yes" : "NO",
             program.counted.calls == program.counted.distinct ? "yes" : "NO");
  fmt::print("  plain / shared (in process): {:.1f}x   plain / program: {:.1f}x\n", literal.wall / shared.wall,
             literal.wall / program.wall);
  if (runs.size() > 3) fmt::print("  memo alone / shared (in process): {:.1f}x\n", runs[3].wall / shared.wall);
  if (mode == "local") {
    fmt::print("  target: the program at least {:.0f}x shorter than the plain run: {}\n", kLocalSpeedupTarget,
               literal.wall / program.wall >= kLocalSpeedupTarget ? "met" : "MISSED");
  }
  fmt::print("  findings: {}\n", program.output.substr(0, program.output.find('\n')));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options o = parse(argc, argv);
    korvane::testing::TempDir dir;
    if (o.keep) fmt::print("work directory: {}\n", dir.Path().string());
    fs::path scenario = generate(dir.Path(), o);
    SimServer::Options so;
    so.scenario = scenario;
    so.token = fmt::format("{}={}", kTokenID, kTokenSecret);
    so.dir = dir / "sim";
    SimServer sim(so);
    fmt::print("cluster: {} nodes x {} ZFS pools, {} guests; pvesh delay {} ms per call\n", o.nodes, o.pools,
               o.guests, o.delayMs);

    const std::string front = korvane::testing::PveshBinary().parent_path().string();
    const std::string path = front + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    const std::string delay = std::to_string(o.delayMs);
    const std::string token = fmt::format("{}={}", kTokenID, kTokenSecret);
    // The plain run's pvesh children inherit these.
    setenv("PATH", path.c_str(), 1);
    setenv("PVESIM_URL", sim.URL().c_str(), 1);
    setenv("PVESIM_TOKEN", token.c_str(), 1);
    setenv("PVESIM_PVESH_DELAY_MS", delay.c_str(), 1);
    const std::vector<std::string> env = {"PATH=" + path, "PVESIM_URL=" + sim.URL(), "PVESIM_TOKEN=" + token,
                                          "PVESIM_PVESH_DELAY_MS=" + delay, "TZ=UTC"};

    for (const std::string mode : {"api", "local"}) {
      if ((mode == "api" && !o.api) || (mode == "local" && !o.local)) continue;
      const std::string text = configText(mode, sim, dir.Path());
      fs::path config = dir / ("config-" + mode + ".yaml");
      korvane::testing::WriteFile(config, text);
      std::vector<Run> runs;
      runs.push_back(program(mode, sim, config, env));
      runs.push_back(inProcess("in process, shared (default)", mode, sim, text, {}));
      runs.push_back(inProcess("in process, plain (no sharing)", mode, sim, text, {false, 1}));
      if (o.memoAlone) runs.push_back(inProcess("in process, memo alone", mode, sim, text, {true, 1}));
      report(mode, runs);
    }
    if (o.keep) dir.Keep();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_check: %s\n", e.what());
    return 1;
  }
}
