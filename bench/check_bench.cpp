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
// (advice::Sharing{true, 1}): what the warm-up adds to the memo. In mode api
// the plain fetch-and-parse follows: one curl handle, kept alive, asks the
// program's questions one after another and parses each answer
// (nlohmann::json) without looking at it: what any client needs at least.
//
// The pair (--only pair): the program in mode api against clusters of
// 10,000 and 50,000 guests (same nodes and pools, each its own simulator),
// each beside the plain fetch-and-parse of its questions, --runs passes
// alternating; medians of wall and of the program's CPU time.
//
// Options: --nodes N (32), --pools N (ZFS pools per node, 4), --guests N
// (10000), --delay-ms N (pvesh start-up per call, 1000), --only
// local|api|pair, --pair-guests A,B (10000,50000), --runs N (the pair's
// passes, 3), --memo-alone, --keep (leave the work directory).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <curl/curl.h>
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
constexpr double kFetchRatioTarget = 1.0;  // plain fetch-and-parse / program, at least
constexpr double kPairGrowthTarget = 5.5;  // the larger cluster's time / the smaller's, at most

struct Options {
  int nodes = 32;
  int pools = 4;
  int guests = 10'000;
  int delayMs = 1000;
  bool local = true;
  bool api = true;
  bool pair = false;
  bool keep = false;
  bool memoAlone = false;
  int pairSmall = 10'000;
  int pairLarge = 50'000;
  int runs = 3;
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
      o.pair = which == "pair";
      if (!o.local && !o.api && !o.pair) fail("--only takes local, api or pair");
    } else if (a == "--pair-guests") {
      std::string both = next();
      size_t comma = both.find(',');
      if (comma == std::string::npos) fail("--pair-guests takes A,B");
      o.pairSmall = std::stoi(both.substr(0, comma));
      o.pairLarge = std::stoi(both.substr(comma + 1));
    } else if (a == "--runs") o.runs = std::stoi(next());
    else if (a == "--keep") o.keep = true;
    else if (a == "--memo-alone") o.memoAlone = true;
    else fail("unknown option " + a);
  }
  return o;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string loadAverage() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "?";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

fs::path generate(const fs::path& dir, const Options& o, int guests, const std::string& name) {
  Process gen({.argv = {korvane::testing::PvesimBinary(), "generate", "--nodes", std::to_string(o.nodes), "--guests",
                        std::to_string(guests), "--tasks", "100", "--zfs-pools", std::to_string(o.pools), "--seed",
                        "1"},
               .streams = dir / ("generate-" + name)});
  if (gen.Wait(std::chrono::seconds(300)) != 0) fail("pvesim generate failed: " + gen.Err());
  fs::path out = dir / (name + ".json");
  fs::rename(dir / ("generate-" + name + ".out"), out);
  return out;
}

std::unique_ptr<SimServer> serve(const fs::path& scenario, const fs::path& dir) {
  SimServer::Options so;
  so.scenario = scenario;
  so.token = fmt::format("{}={}", kTokenID, kTokenSecret);
  so.dir = dir;
  return std::make_unique<SimServer>(so);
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
  std::vector<std::string> questions;  // "GET /cluster/resources", each once
};

Counted requests(const SimServer& sim) {
  auto r = sim.Ctl("GET", "/requests");
  Counted c{r["total"].get<long>(), static_cast<long>(r["by_path"].size()), {}};
  for (const auto& [question, count] : r["by_path"].items()) c.questions.push_back(question);
  return c;
}

struct Run {
  std::string name;
  Counted counted;
  double wall = 0;
  std::string output;
  double cpu = 0;  // the program's user + system time, seconds (the program's run only)
};

// The CPU time of the children reaped so far.
double childrenCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The program as a user runs it.
Run program(const std::string& mode, const SimServer& sim, const fs::path& config, const std::vector<std::string>& env) {
  sim.Ctl("DELETE", "/requests");
  const double cpu0 = childrenCPUSeconds();
  auto start = Clock::now();
  auto r = RunProcess({.argv = {korvane::testing::KorvaneBinary(), "-config", config.string(), "-check"}, .env = env},
                      std::chrono::hours(2));
  double wall = seconds(Clock::now() - start);
  if (r.status != 0 && r.status != 1) fail(fmt::format("korvane -check ({}) ended with {}: {}", mode, r.status, r.err));
  Run run{"korvane -check", requests(sim), wall, r.out + r.err};
  run.cpu = childrenCPUSeconds() - cpu0;
  return run;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The plain fetch-and-parse: the same questions over one curl handle kept
// alive, one after another, each answer parsed whole and dropped. The guest
// list is asked as the program asks it, with type=vm.
double fetchAndParse(const SimServer& sim, const std::vector<std::string>& questions) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) fail("curl_easy_init");
  std::string body;
  const std::string auth = fmt::format("Authorization: PVEAPIToken={}={}", kTokenID, kTokenSecret);
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  std::vector<std::string> paths;
  for (const std::string& q : questions) {
    if (!q.starts_with("GET ")) fail("the program asked " + q + " in -check");
    std::string path = q.substr(4);
    if (path == "/cluster/resources") path += "?type=vm";
    paths.push_back(sim.API() + path);
  }
  auto start = Clock::now();
  for (const std::string& url : paths) {
    body.clear();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    long code = 0;
    if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
        code != 200) {
      fail("plain fetch of " + url + " failed");
    }
    auto parsed = nlohmann::json::parse(body);
    if (!parsed.contains("data")) fail("no data in the answer to " + url);
  }
  double wall = seconds(Clock::now() - start);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return wall;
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

void report(const std::string& mode, const std::vector<Run>& runs, std::optional<double> fetchWall) {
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
  if (fetchWall) {
    fmt::print("  plain fetch-and-parse of the program's {} questions: {:.2f} s; fetch / program: {:.2f}x "
               "(target at least {:.1f}): {}\n",
               program.counted.questions.size(), *fetchWall, *fetchWall / program.wall, kFetchRatioTarget,
               *fetchWall / program.wall >= kFetchRatioTarget ? "met" : "MISSED");
  }
  fmt::print("  findings: {}\n", program.output.substr(0, program.output.find('\n')));
}

// One size of the pair: the program and the plain fetch-and-parse of its
// questions, alternating, on a simulator of its own.
struct PairSide {
  int guests = 0;
  std::vector<double> programWall, programCPU, fetchWall;
  size_t questions = 0;
  bool sameOutput = true;
};

PairSide measurePairSide(const fs::path& dir, const Options& o, int guests, const std::vector<std::string>& env) {
  const std::string name = fmt::format("pair-{}", guests);
  const fs::path scenario = generate(dir, o, guests, name);
  auto sim = serve(scenario, dir / (name + "-sim"));
  const fs::path config = dir / (name + ".yaml");
  korvane::testing::WriteFile(config, configText("api", *sim, dir / name));
  PairSide side;
  side.guests = guests;
  std::string firstOutput;
  std::vector<std::string> questions;
  for (int run = 0; run < o.runs; ++run) {
    auto runProgram = [&] {
      Run r = program("api", *sim, config, env);
      side.programWall.push_back(r.wall);
      side.programCPU.push_back(r.cpu);
      if (questions.empty()) {
        questions = r.counted.questions;
        firstOutput = withoutFailureLine(r.output);
      } else if (withoutFailureLine(r.output) != firstOutput) {
        side.sameOutput = false;
      }
    };
    // The first pass learns the questions; later passes alternate the order.
    if (run % 2 == 0) {
      runProgram();
      side.fetchWall.push_back(fetchAndParse(*sim, questions));
    } else {
      side.fetchWall.push_back(fetchAndParse(*sim, questions));
      runProgram();
    }
    std::fprintf(stderr, "  %d guests, run %d: program %.3f s, fetch-and-parse %.3f s\n", guests, run + 1,
                 side.programWall.back(), side.fetchWall.back());
  }
  side.questions = questions.size();
  return side;
}

void reportPair(const PairSide& small, const PairSide& large, int runs, const std::string& loadBefore) {
  fmt::print("\npair: mode api, {} passes each, medians; load average before {}, after {}\n", runs, loadBefore,
             loadAverage());
  fmt::print("  {:>8} {:>10} {:>12} {:>10} {:>16} {:>8}\n", "guests", "questions", "program s", "cpu s",
             "fetch+parse s", "ratio");
  for (const PairSide* side : {&small, &large}) {
    const double program = median(side->programWall), fetch = median(side->fetchWall);
    fmt::print("  {:>8} {:>10} {:>12.3f} {:>10.3f} {:>16.3f} {:>8.2f}\n", side->guests, side->questions, program,
               median(side->programCPU), fetch, fetch / program);
  }
  const double growth = median(large.programWall) / median(small.programWall);
  const double ratio = median(large.fetchWall) / median(large.programWall);
  fmt::print("  same output every pass: {}\n", small.sameOutput && large.sameOutput ? "yes" : "NO");
  fmt::print("  target: at {} guests fetch+parse / program at least {:.1f}: {:.2f} {}\n", large.guests,
             kFetchRatioTarget, ratio, ratio >= kFetchRatioTarget ? "met" : "MISSED");
  fmt::print("  target: program at {} / at {} guests at most {:.1f}x: {:.2f}x {} (cpu {:.2f}x)\n", large.guests,
             small.guests, kPairGrowthTarget, growth, growth <= kPairGrowthTarget ? "met" : "MISSED",
             median(large.programCPU) / median(small.programCPU));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options o = parse(argc, argv);
    korvane::testing::TempDir dir;
    if (o.keep) fmt::print("work directory: {}\n", dir.Path().string());
    if (o.pair) {
      const std::string loadBefore = loadAverage();
      const std::vector<std::string> env = {"TZ=UTC"};
      fmt::print("cluster: {} nodes x {} ZFS pools; {} and {} guests\n", o.nodes, o.pools, o.pairSmall, o.pairLarge);
      PairSide small = measurePairSide(dir.Path(), o, o.pairSmall, env);
      PairSide large = measurePairSide(dir.Path(), o, o.pairLarge, env);
      reportPair(small, large, o.runs, loadBefore);
      if (o.keep) dir.Keep();
      return 0;
    }
    fs::path scenario = generate(dir.Path(), o, o.guests, "big");
    auto server = serve(scenario, dir / "sim");
    const SimServer& sim = *server;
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
      std::optional<double> fetchWall;
      if (mode == "api") fetchWall = fetchAndParse(sim, runs[0].counted.questions);
      report(mode, runs, fetchWall);
    }
    if (o.keep) dir.Keep();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_check: %s\n", e.what());
    return 1;
  }
}
