// The watcher against a simulated cluster (pvesim over HTTP on 127.0.0.1,
// with an API token), in one run:
//
//  1. Sweep: Watcher::Sweep over every guest of a generated cluster with the
//     real APIClient, next to a bare libcurl loop (one easy handle, kept
//     alive) that sends the same requests: the guest list, every guest's
//     configuration, and the same PUTs with the same form bodies the sweep
//     sent (taken from the simulator's write log; the cluster is reset
//     before each pass, so every pass starts from the same guests). Beside
//     them, the sweep with sweep_parallel: 1 and the same work as a plain
//     loop over the same client, its change journal included: their client
//     CPU (each one's least pass, as the host only ever adds time) shows what
//     handing guests between threads costs. The client and the simulator
//     run on CPUs of their own; the sweep at the default N and at N = 1 also
//     runs with both sharing every CPU, for information. The state and the
//     journal lie in memory (/dev/shm); one journal append on the disk is
//     measured apart.
//  2. Idle service: the real korvane binary as a child, polling every second
//     a cluster without new tasks; its resident memory and CPU time per poll,
//     against the big generated cluster and against the small demo cluster.
//  3. Latency: every request held 5 ms by the simulator, 1,000 guests; the
//     sweep with sweep_parallel N = 1, 3, 8 next to a bare loop on curl's
//     multi interface that keeps N of the same requests in flight, and the
//     floor, requests x the 5 ms hold (as this machine's timer keeps it) / N.
//  4. Mode local: 30 guests through pvesim's pvesh front with 1 s per call
//     (the real pvesh's start-up), the sweep at N = 1 against N = 3.
//  5. Idle with the guest list comparison: two korvane binaries side by side
//     against two simulators of the generated cluster (50 tasks per node),
//     one with reconcile_interval 0 (the task list only), one comparing
//     every 10 polls; CPU time per poll over whole intervals.
//  6. Scale (only with --only scale): the real korvane -sweep over clusters
//     of 10,000 and 50,000 guests; its peak resident memory, whole and per
//     guest.
//
// Options: --polls N (idle polls measured, default 100), --runs N (passes of
// each kind in the sweep and latency cases, default 9: the least of fewer
// passes is not yet steady), --local-runs N (passes at each N in mode
// local, default 1), --parallel N (sweep_parallel
// in the sweep case; default the program's), --guests/--tasks/--nodes
// (generated cluster of the sweep and idle cases), --only
// sweep|idle|latency|local|reconcile|scale, --scale-guests A,B (10000,50000),
// --keep (leave the work directory).

#include <curl/curl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "logging/logger.h"
#include "proxmox/api.h"
#include "proxmox/local.h"
#include "rules/plan.h"
#include "rules/rules.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/sim_server.h"
#include "support/temp_dir.h"
#include "watcher/journal.h"
#include "watcher/watcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using korvane::testing::Process;
using korvane::testing::ReadFile;
using korvane::testing::SimServer;

constexpr const char* kTokenID = "bench@pve!korvane";
constexpr const char* kTokenSecret = "6b0d3c5e-bench-4c1a-9d7e-000000000001";

// Targets.
constexpr double kSweepRatioTarget = 1.2;
constexpr double kSweepCPUTarget = 1.05;      // client cpu: default N over N = 1, and N = 1 over the plain loop
constexpr double kScalePeakTargetMiB = 40.0;  // peak RSS of korvane -sweep over the larger cluster
constexpr double kIdleRSSTargetMiB = 8.0;
constexpr double kIdleCPUTargetMs = 2.0;
constexpr double kMetricsFileTargetMs = 1.0;  // cpu per poll that writing the metrics file may add
constexpr double kLatencyFloorTarget = 1.15;  // at N = 3
constexpr double kLatencyBareTarget = 1.2;
constexpr double kLocalSpeedupTarget = 2.5;  // N = 3 against N = 1
constexpr double kReconcileIdleTarget = 1.5;  // idle cpu per poll, comparing against not comparing

// The latency case: every request held this long, on a cluster of this size.
constexpr int kLatencyDelayMs = 5;
constexpr int kLatencyGuests = 1'000;
constexpr std::array kLatencyParallel{1, 3, 8};
constexpr int kLatencyTargetParallel = 3;
// Mode local: pvesh's start-up per call, and a node of this many guests.
constexpr int kLocalDelayMs = 1'000;
constexpr int kLocalGuests = 30;

struct Options {
  int polls = 100;
  int runs = 9;
  int localRuns = 1;
  std::optional<int> parallel;  // sweep_parallel of the sweep case; unset: the program's default
  int nodes = 3;
  int guests = 10'000;
  int tasks = 20'000;
  int scaleSmall = 10'000;  // the scale case's two clusters
  int scaleLarge = 50'000;
  bool scale = false;  // only with --only scale: two large clusters take minutes
  bool sweep = true;
  bool idle = true;
  bool latency = true;
  bool local = true;
  bool reconcile = true;
  bool keep = false;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double contextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

// The process's system time: page faults and system calls.
double systemSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The least of the passes. This machine's host only ever adds time to a
// pass (a fixed loop never runs faster than its floor, but often slower),
// so the least pass is the closest to what the work itself costs.
double least(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

// How far the host scatters fixed work: the same loop of about 20 ms, 30
// times; each slice's cpu time over the fastest slice's.
struct HostScatter {
  double median = 0, slowest = 0;
};

HostScatter hostScatter() {
  std::vector<double> slices;
  for (int slice = 0; slice < 30; ++slice) {
    const double c0 = processCPUSeconds();
    volatile uint64_t sum = 0;
    for (uint64_t i = 0; i < 20'000'000; ++i) sum = sum + i * i;
    slices.push_back(processCPUSeconds() - c0);
  }
  const double fastest = least(slices);
  return {median(slices) / fastest, *std::max_element(slices.begin(), slices.end()) / fastest};
}

// How long sleeping kLatencyDelayMs takes on this machine: the simulator
// holds a request with the same sleep, and the timer keeps it a little
// longer than asked. The mean of 200 sleeps, in seconds.
double heldDelaySeconds() {
  double total = 0;
  constexpr int kSleeps = 200;
  for (int i = 0; i < kSleeps; ++i) {
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kLatencyDelayMs));
    total += seconds(Clock::now() - t0);
  }
  return total / kSleeps;
}

std::string loadAverage() {
  std::string text = ReadFile("/proc/loadavg");
  std::istringstream in(text);
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

// ---------------------------------------------------------------------------
// libcurl answers collected into a string.

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct ProcFigures {
  double rssKiB = 0, hwmKiB = 0, anonKiB = 0, fileKiB = 0;
  double pssKiB = 0;  // shared pages counted by the share of each process mapping them
  double userCPU = 0, systemCPU = 0;  // utime, stime, seconds
  double statCPU = 0;                 // utime + stime
  double schedCPU = 0;                // sum of the threads' run time, seconds (finer)
};

ProcFigures sample(pid_t pid) {
  ProcFigures p;
  std::istringstream status(ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) p.rssKiB = std::stod(line.substr(6));
    if (line.starts_with("VmHWM:")) p.hwmKiB = std::stod(line.substr(6));
    if (line.starts_with("RssAnon:")) p.anonKiB = std::stod(line.substr(8));
    if (line.starts_with("RssFile:")) p.fileKiB = std::stod(line.substr(8));
  }
  std::istringstream rollup(ReadFile(fmt::format("/proc/{}/smaps_rollup", pid)));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) p.pssKiB = std::stod(line.substr(4));
  }
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  size_t close = stat.rfind(')');
  if (close == std::string::npos) fail("unreadable /proc/<pid>/stat");
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  // Field 3 (state) is f[0]; utime is field 14, stime field 15.
  if (f.size() < 13) fail("short /proc/<pid>/stat");
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  p.userCPU = std::stod(f[11]) / tick;
  p.systemCPU = std::stod(f[12]) / tick;
  p.statCPU = p.userCPU + p.systemCPU;

  fs::path tasks = fmt::format("/proc/{}/task", pid);
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    std::istringstream s(ReadFile(t.path() / "schedstat"));
    double ns = 0;
    if (s >> ns) p.schedCPU += ns / 1e9;
  }
  return p;
}

// ---------------------------------------------------------------------------
// The simulator.

// pvesim serve for the benchmark's token; its port file and output in dir/name.
std::unique_ptr<SimServer> simulator(const fs::path& dir, const std::string& name, const fs::path& scenario) {
  SimServer::Options options;
  options.scenario = scenario;
  options.token = fmt::format("{}={}", kTokenID, kTokenSecret);
  options.dir = dir / name;
  return std::make_unique<SimServer>(options);
}

// pvesim generate --seed 1 into dir/<name>.json.
fs::path generate(const fs::path& dir, const std::string& name, int nodes, int guests, int tasks) {
  Process gen({.argv = {korvane::testing::PvesimBinary(), "generate", "--nodes", std::to_string(nodes), "--guests",
                        std::to_string(guests), "--tasks", std::to_string(tasks), "--seed", "1"},
               .streams = dir / ("generate-" + name)});
  if (gen.Wait(std::chrono::seconds(300)) != 0) fail("pvesim generate failed: " + gen.Err());
  fs::path out = dir / (name + ".json");
  fs::rename(dir / ("generate-" + name + ".out"), out);
  return out;
}

// The same cluster with the simulator's default task retention: the 50 most
// recently ended tasks of each node, a list of the size a cluster's task list
// has in practice.
fs::path withDefaultRetention(const fs::path& scenario) {
  json doc = json::parse(ReadFile(scenario));
  doc["settings"]["task_retention"] = 50;
  fs::path out = scenario.parent_path() / "big-retention50.json";
  korvane::testing::WriteFile(out, doc.dump());
  return out;
}

// The configuration every measurement uses: mode api (or local), a defaults
// profile and pool profiles, most rules in enforce, so that most guests get a
// write; sweep_parallel when given.
std::string configText(const std::string& url, const fs::path& stateFile, const std::string& mode = "api",
                       std::optional<int> sweepParallel = std::nullopt) {
  std::string parallel = sweepParallel ? fmt::format("sweep_parallel: {}\n", *sweepParallel) : "";
  return fmt::format(R"(mode: {}
{}poll_interval: 1s
state_file: {}
api:
  url: {}
  token_id: "{}"
defaults:
  mbps_rd: 500
  mbps_wr: 400
  iops_rd: 4000
  iops_wr: 3000
pools:
  local-zfs:
    mbps_rd: 800
    mbps_wr: 600
  ceph-rbd:
    iops: 2000
rules:
  io_limits: enforce
  discard: enforce
  ssd: report
  iothread: enforce
  guest_agent: enforce
  startup:
    mode: enforce
    up: 30s
  net_rate:
    mode: report
    rate: 125
)",
                     mode, parallel, stateFile.string(), url, kTokenID);
}

// The configuration as the program loads it, on a host of the given name,
// with the token's secret from the environment.
korvane::config::Config loadConfig(const std::string& text, const std::string& host) {
  korvane::config::Environment env;
  env.Hostname = [host] { return korvane::base::Result<std::string>(host); };
  env.Getenv = [](const std::string& name) {
    return name == korvane::config::kTokenSecretVariable ? std::string(kTokenSecret) : std::string();
  };
  auto cfg = korvane::config::LoadText(text, env);
  if (!cfg) fail("configuration: " + cfg.error().Message());
  return std::move(*cfg);
}

// pvesim generate, then pvesim serve of that cluster.
std::unique_ptr<SimServer> generatedSimulator(const fs::path& dir, const std::string& name, int nodes, int guests,
                                              int tasks) {
  return simulator(dir, name + "-sim", generate(dir, name, nodes, guests, tasks));
}

// /dev/null as a stdio stream, where the sweeps' log lines go.
class DevNull {
 public:
  DevNull() : file_(std::fopen("/dev/null", "w")) {
    if (file_ == nullptr) fail("/dev/null");
  }
  ~DevNull() { std::fclose(file_); }
  DevNull(const DevNull&) = delete;
  DevNull& operator=(const DevNull&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

// ---------------------------------------------------------------------------
// 1. Sweep against the bare loop.

struct Request {
  std::string path;  // below /api2/json
  const std::string* form = nullptr;  // a PUT with this body, else a GET
};

// What a sweep sends: the guest list, then per guest its configuration GET
// and, when the guest got one, the PUT that follows it.
struct SweepRequests {
  std::vector<Request> list;                // the guest list alone
  std::vector<std::vector<Request>> guests;  // per guest, in list order
  size_t puts = 0;

  size_t size() const { return list.size() + guests.size() + puts; }
  // One after another, as a sweep with one worker sends them.
  std::vector<Request> flat() const {
    std::vector<Request> all = list;
    for (const auto& chain : guests) all.insert(all.end(), chain.begin(), chain.end());
    return all;
  }
};

// formByPath (PUT path -> form body) must outlive the result.
SweepRequests sweepRequests(const std::vector<korvane::proxmox::Guest>& guests,
                            const std::map<std::string, std::string>& formByPath) {
  SweepRequests r;
  r.list.push_back({"/cluster/resources?type=vm", nullptr});
  for (const auto& g : guests) {
    std::string path = korvane::proxmox::guestPath(g.Node, g.Kind, g.VMID);
    std::vector<Request> chain{{path, nullptr}};
    if (auto it = formByPath.find(path); it != formByPath.end()) {
      chain.push_back({path, &it->second});
      ++r.puts;
    }
    r.guests.push_back(std::move(chain));
  }
  return r;
}

// The header lists of the bare loops: the token, and for PUTs the form's type.
class BareHeaders {
 public:
  BareHeaders() {
    const std::string auth = fmt::format("Authorization: PVEAPIToken={}={}", kTokenID, kTokenSecret);
    get_ = curl_slist_append(nullptr, auth.c_str());
    put_ = curl_slist_append(nullptr, auth.c_str());
    put_ = curl_slist_append(put_, "Content-Type: application/x-www-form-urlencoded");
    put_ = curl_slist_append(put_, "Expect:");
  }
  ~BareHeaders() {
    curl_slist_free_all(get_);
    curl_slist_free_all(put_);
  }
  BareHeaders(const BareHeaders&) = delete;
  BareHeaders& operator=(const BareHeaders&) = delete;

  // URL and method of one request on an easy handle set up by newBareEasy;
  // libcurl copies the URL, the form must outlive the transfer.
  void SetRequest(CURL* easy, const std::string& url, const Request& r) const {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (r.form != nullptr) {
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, put_);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.form->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.form->size()));
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, get_);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
  }

 private:
  curl_slist* get_ = nullptr;
  curl_slist* put_ = nullptr;
};

// An easy handle whose answers go into body; options set once.
CURL* newBareEasy(std::string& body) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) fail("curl_easy_init");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30'000L);
  return easy;
}

// One easy handle, options set once, only URL and method change between
// requests; the answer is read into memory and not looked at.
[[gnu::noinline]] void bareLoop(const std::string& api, const std::vector<Request>& requests, size_t& failures) {
  std::string body;
  CURL* easy = newBareEasy(body);
  const BareHeaders headers;
  std::string url;
  url.reserve(api.size() + 64);
  failures = 0;
  for (const Request& r : requests) {
    body.clear();
    url.assign(api).append(r.path);
    headers.SetRequest(easy, url, r);
    long code = 0;
    if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
        code != 200) {
      ++failures;
    }
  }
  curl_easy_cleanup(easy);
}

// A contender's passes beside the sweep's: wall, client cpu, context switches.
struct Passes {
  std::vector<double> wall, cpu, switches;
};

struct SweepFigures {
  std::vector<double> sweepWall, sweepCPU, bareWall, bareCPU;
  // The sweep and the bare loop run as the scheduler places them. The cpu
  // contenders run on split cores (SplitCores): the sweep at the default N,
  // with sweep_parallel: 1, and the same work as a plain loop over the same
  // client; the sweep with sweep_parallel: 1 also as the scheduler places it.
  Passes splitSweep, one, plain;
  Passes sharedOne;
  std::vector<double> sweepServer, bareServer;  // the simulator's CPU time during the pass
  std::vector<double> sweepSwitches, bareSwitches;  // context switches of the client
  std::vector<double> sweepSystem, bareSystem;      // the client's system time
  size_t guests = 0, puts = 0, requests = 0;
  size_t logBytes = 0;
  bool sameWrites = true;
  bool sameJournal = true;  // the change journal of every pass but the bare loop's
  double journalCPU = 0, journalWall = 0;  // seconds per append on the disk
};

// PUT path -> form body, sorted: guests worked on at once write in the
// order they finish, so only the set of writes is the same from pass to pass.
std::vector<std::pair<std::string, std::string>> putsOf(const json& writes, bool& allOK) {
  std::vector<std::pair<std::string, std::string>> puts;
  allOK = true;
  for (const auto& w : writes) {
    if (w.at("method") != "PUT") continue;
    if (w.at("status") != 200) allOK = false;
    puts.emplace_back(w.at("path").get<std::string>(), w.at("body").get<std::string>());
  }
  std::sort(puts.begin(), puts.end());
  return puts;
}

// The guests in the order the cluster lists them, which is the sweep's order.
std::vector<korvane::proxmox::Guest> listGuests(const SimServer& sim) {
  korvane::proxmox::APIClient probe(sim.URL(), kTokenID, kTokenSecret, false);
  auto listed = probe.ListGuests(std::stop_token());
  if (!listed) fail("list guests: " + listed.error().Message());
  return std::move(*listed);
}

// The sweep's work as a plain loop on the calling thread, with no workers
// and no held lines: the guest list, then guest after guest its
// configuration, the node's rules, the lines and the write, through the same
// client and logger. What sweep_parallel: 1 is measured against.
[[gnu::noinline]] void plainLoop(const korvane::config::Config& cfg, korvane::proxmox::Client& client,
                                 const korvane::logging::Logger& log) {
  namespace px = korvane::proxmox;
  const std::stop_token stop;
  korvane::watcher::Journal journal(korvane::watcher::JournalPathBeside(cfg.StateFile));
  auto listed = client.ListGuests(stop);
  if (!listed) fail("plain loop: " + listed.error().Message());
  std::map<std::string, korvane::rules::Set> sets;
  for (const px::Guest& g : *listed) {
    if (!px::ValidNodeName(g.Node) || !px::ValidVMID(g.VMID)) continue;
    auto set = sets.find(g.Node);
    if (set == sets.end()) {
      auto built = cfg.RulesFor(g.Node);
      if (!built) fail("plain loop: " + built.error().Message());
      set = sets.emplace(g.Node, std::move(*built)).first;
    }
    const korvane::logging::Logger glog =
        log.With({{"node", g.Node}, {"art", g.Kind}, {"vmid", g.VMID}, {"name", g.Name}});
    auto config = client.GuestConfig(stop, g.Node, g.Kind, g.VMID);
    if (!config) fail("plain loop: " + config.error().Message());
    std::optional<std::string> digest;
    if (auto it = config->find("digest"); it != config->end()) digest = it->second;
    korvane::rules::Plan plan = korvane::rules::NewPlan(
        g.Node, g.Kind, g.VMID, std::move(*config),
        [&cfg, &g](const std::string& storage) { return cfg.ProfileFor(g.Node, storage); });
    set->second.Apply(plan);
    {
      korvane::logging::Batch batch(glog);
      for (const auto& note : plan.Notes()) {
        if (note.Status == korvane::rules::NoteStatus::Skipped) continue;
        const char* msg = note.Status == korvane::rules::NoteStatus::Reported ? "würde ergänzt" : "wird ergänzt";
        batch.Info(msg, {{"regel", note.Rule}, {"feld", note.Key}, {"wert", note.Change}, {"herkunft", note.Context}});
      }
    }
    if (plan.Fields().empty()) continue;
    px::ConfigMap fields = plan.Fields();
    if (digest) fields["digest"] = *digest;
    if (auto written = client.UpdateGuestConfig(stop, g.Node, g.Kind, g.VMID, fields); !written) {
      fail("plain loop: " + written.error().Message());
    }
    // Every write goes into the change journal, as the sweep's do.
    if (auto appended = journal.Append(korvane::watcher::EntryOfWrite(plan, digest, korvane::watcher::kBySweep));
        !appended) {
      fail("plain loop: " + appended.error().Message());
    }
  }
}

// The journal a pass wrote, each entry without its time, sorted; the file
// is removed for the next pass.
std::vector<std::string> takeJournal(const korvane::config::Config& cfg) {
  const fs::path path = korvane::watcher::JournalPathBeside(cfg.StateFile);
  auto contents = korvane::watcher::ReadJournal(path);
  if (!contents) fail("journal: " + contents.error().Message());
  if (!contents->Unreadable.empty()) fail("journal: a line could not be read");
  std::vector<std::string> entries;
  for (auto entry : contents->Entries) {
    entry.Time = {};
    entries.push_back(korvane::watcher::EncodeJournalEntry(entry));
  }
  std::sort(entries.begin(), entries.end());
  fs::remove(path);
  return entries;
}

// A directory in memory (/dev/shm) when the machine has one, else below
// dir; removed with the object.
class MemoryDir {
 public:
  MemoryDir(const fs::path& dir, const std::string& label) {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) {
      path_ = fs::path("/dev/shm") / fmt::format("korvane-bench-{}-{}", getpid(), label);
      fs::create_directories(path_, ec);
      if (!ec) return;
    }
    path_ = dir / (label + "-state");
    fs::create_directories(path_);
  }
  ~MemoryDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What one journal append costs on the work directory's disk, where the
// service's state would lie: client cpu and wall time per append.
std::pair<double, double> journalOnDisk(const fs::path& dir) {
  constexpr int kAppends = 1000;
  korvane::watcher::Journal journal(dir / "journal-on-disk" / "changes.jsonl");
  korvane::watcher::JournalEntry entry;
  entry.By = korvane::watcher::kBySweep;
  entry.Node = "pve1";
  entry.Kind = "qemu";
  entry.DigestBefore = std::string(40, 'a');
  entry.Fields.emplace("scsi0", korvane::watcher::FieldChange{"local-lvm:vm-101-disk-0,size=32G",
                                                              "local-lvm:vm-101-disk-0,mbps_rd=500,size=32G"});
  entry.Rules = {"io_limits"};
  const double c0 = processCPUSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < kAppends; ++i) {
    entry.Time = korvane::base::Clock::now();
    entry.VMID = 100 + i;
    if (auto appended = journal.Append(entry); !appended) fail("journal: " + appended.error().Message());
  }
  return {(processCPUSeconds() - c0) / kAppends, seconds(Clock::now() - t0) / kAppends};
}

// The client on the first half of the machine's CPUs, every thread of the
// simulator on the other half, as long as the object lives: a cluster's API
// server has CPUs of its own, and without this the simulator's threads,
// woken by each request, take the client's core from under it whenever the
// sweep's workers keep both cores busy. Threads started later inherit the
// CPUs of the thread that starts them. Nothing changes on one CPU.
class SplitCores {
 public:
  explicit SplitCores(pid_t sim) : sim_(sim) {
    const std::optional<Halves> halves = split(all_);
    if (!halves) return;
    pinSimulator(halves->server);
    if (sched_setaffinity(0, sizeof halves->client, &halves->client) != 0) {
      fail("sched_setaffinity: " + std::string(strerror(errno)));
    }
    split_ = true;
  }
  ~SplitCores() {
    if (!split_) return;
    (void)sched_setaffinity(0, sizeof all_, &all_);
    pinSimulator(all_);
  }
  SplitCores(const SplitCores&) = delete;
  SplitCores& operator=(const SplitCores&) = delete;

  static std::string Describe() {
    cpu_set_t all;
    const std::optional<Halves> halves = split(all);
    if (!halves) return "one CPU: client and pvesim share it";
    return fmt::format("{} CPUs: the client on the first {}, pvesim on the other {}", CPU_COUNT(&all),
                       CPU_COUNT(&halves->client), CPU_COUNT(&halves->server));
  }

 private:
  struct Halves {
    cpu_set_t client, server;
  };

  // The calling thread's CPUs into all, and split in two halves; none with
  // fewer than two.
  static std::optional<Halves> split(cpu_set_t& all) {
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return std::nullopt;
    Halves halves;
    CPU_ZERO(&halves.client);
    CPU_ZERO(&halves.server);
    const int first = CPU_COUNT(&all) / 2;
    for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, seen++ < first ? &halves.client : &halves.server);
    }
    return halves;
  }

  void pinSimulator(const cpu_set_t& cpus) const {
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", sim_))) {
      const pid_t tid = std::stoi(task.path().filename().string());
      (void)sched_setaffinity(tid, sizeof cpus, &cpus);  // a thread may have ended meanwhile
    }
  }

  pid_t sim_;
  cpu_set_t all_{};
  bool split_ = false;
};

SweepFigures measureSweep(const fs::path& dir, const fs::path& scenario, const Options& o) {
  const auto server = simulator(dir, "sweep-sim", scenario);
  const SimServer& sim = *server;
  // The state, and with it the change journal, lies in memory: its fsync per
  // write then costs no disk time, and the passes show the program rather
  // than the disk. What an append costs on the disk is measured apart.
  const MemoryDir state(dir, "sweep");
  // The program's default sweep_parallel unless --parallel says otherwise
  // (--parallel 1: one guest after another, as the bare loop's one handle).
  const auto cfg = loadConfig(configText(sim.URL(), state.path() / "state.json", "api", o.parallel), "bench-host");
  const auto oneCfg = loadConfig(configText(sim.URL(), state.path() / "state.json", "api", 1), "bench-host");

  const DevNull devnull;
  SweepFigures f;

  const std::vector<korvane::proxmox::Guest> guests = listGuests(sim);
  f.guests = guests.size();

  std::vector<std::pair<std::string, std::string>> firstPuts;
  std::vector<std::string> firstJournal;
  std::vector<Request> requests;
  std::map<std::string, std::string> formByPath;

  auto runSweep = [&](int run) {
    sim.Ctl("POST", "/reset");
    // Every line goes through the real formatting and one write per line.
    korvane::logging::Logger log(korvane::logging::StreamSink(devnull.get()), korvane::logging::Level::Info);
    const double s0 = sample(sim.Pid()).statCPU, x0 = contextSwitches();
    auto t0 = Clock::now();
    double c0 = processCPUSeconds(), y0 = systemSeconds();
    korvane::proxmox::APIClient client(cfg.API.URL, cfg.API.TokenID, cfg.API.TokenSecret, false);
    korvane::watcher::Watcher watcher(cfg, client, log, korvane::watcher::State{});
    auto swept = watcher.Sweep(std::stop_token());
    double c1 = processCPUSeconds();
    f.sweepSystem.push_back(systemSeconds() - y0);
    auto t1 = Clock::now();
    if (!swept) fail(fmt::format("sweep {}: {}", run, swept.error().Message()));
    f.sweepWall.push_back(seconds(t1 - t0));
    f.sweepCPU.push_back(c1 - c0);
    f.sweepServer.push_back(sample(sim.Pid()).statCPU - s0);
    f.sweepSwitches.push_back(contextSwitches() - x0);

    bool allOK = false;
    auto puts = putsOf(sim.Ctl("GET", "/writes"), allOK);
    if (!allOK) fail(fmt::format("sweep {}: the cluster refused a write", run));
    if (firstJournal.empty()) {
      firstJournal = takeJournal(cfg);
      if (firstJournal.size() != puts.size()) fail("sweep: the journal does not hold every write");
    } else if (takeJournal(cfg) != firstJournal) {
      f.sameJournal = false;
    }
    if (firstPuts.empty()) {
      firstPuts = puts;
      for (const auto& [path, form] : firstPuts) formByPath.emplace(path, form);
      requests = sweepRequests(guests, formByPath).flat();
      f.puts = firstPuts.size();
      f.requests = requests.size();
    } else if (puts != firstPuts) {
      f.sameWrites = false;
    }
  };

  auto runBare = [&](int run) {
    sim.Ctl("POST", "/reset");
    size_t failures = 0;
    const double s0 = sample(sim.Pid()).statCPU, x0 = contextSwitches();
    auto t0 = Clock::now();
    double c0 = processCPUSeconds(), y0 = systemSeconds();
    bareLoop(sim.API(), requests, failures);
    double c1 = processCPUSeconds();
    f.bareSystem.push_back(systemSeconds() - y0);
    auto t1 = Clock::now();
    if (failures > 0) fail(fmt::format("bare loop {}: {} requests failed", run, failures));
    f.bareWall.push_back(seconds(t1 - t0));
    f.bareCPU.push_back(c1 - c0);
    f.bareServer.push_back(sample(sim.Pid()).statCPU - s0);
    f.bareSwitches.push_back(contextSwitches() - x0);
    bool allOK = false;
    if (putsOf(sim.Ctl("GET", "/writes"), allOK) != firstPuts || !allOK) f.sameWrites = false;
  };

  // A pass of the client: cfg's sweep (or, with plain, the plain loop) into
  // /dev/null; the same PUT bodies as the first sweep. On split cores
  // unless shared says otherwise.
  auto runClient = [&](const char* what, int run, const korvane::config::Config& c, bool plain, Passes& p,
                       bool shared = false) {
    sim.Ctl("POST", "/reset");
    std::optional<SplitCores> split;
    if (!shared) split.emplace(sim.Pid());
    korvane::logging::Logger log(korvane::logging::StreamSink(devnull.get()), korvane::logging::Level::Info);
    const double x0 = contextSwitches();
    auto t0 = Clock::now();
    double c0 = processCPUSeconds();
    korvane::proxmox::APIClient client(c.API.URL, c.API.TokenID, c.API.TokenSecret, false);
    if (plain) {
      plainLoop(c, client, log);
    } else {
      korvane::watcher::Watcher watcher(c, client, log, korvane::watcher::State{});
      if (auto swept = watcher.Sweep(std::stop_token()); !swept) {
        fail(fmt::format("{} {}: {}", what, run, swept.error().Message()));
      }
    }
    double c1 = processCPUSeconds();
    auto t1 = Clock::now();
    p.wall.push_back(seconds(t1 - t0));
    p.cpu.push_back(c1 - c0);
    p.switches.push_back(contextSwitches() - x0);
    bool allOK = false;
    if (putsOf(sim.Ctl("GET", "/writes"), allOK) != firstPuts || !allOK) f.sameWrites = false;
    if (takeJournal(c) != firstJournal) f.sameJournal = false;
  };

  // The first pass is the sweep (it learns the writes); then the order
  // turns by one each pass, so a drift in the machine's load hits all alike.
  std::vector<std::function<void(int)>> contenders = {
      runSweep, runBare, [&](int run) { runClient("sweep_parallel 1", run, oneCfg, false, f.one); },
      [&](int run) { runClient("plain loop", run, cfg, true, f.plain); },
      [&](int run) { runClient("sweep, split cores", run, cfg, false, f.splitSweep); },
      [&](int run) { runClient("sweep_parallel 1, shared cores", run, oneCfg, false, f.sharedOne, true); }};
  for (int run = 0; run < o.runs; ++run) {
    for (size_t k = 0; k < contenders.size(); ++k) contenders[(k + static_cast<size_t>(run)) % contenders.size()](run);
    std::fprintf(stderr,
                 "  sweep run %d: sweep %.3f s, N=1 %.3f s, bare %.3f s; split cores: sweep %.3f s, N=1 %.3f s, "
                 "plain %.3f s\n",
                 run + 1, f.sweepWall.back(), f.sharedOne.wall.back(), f.bareWall.back(), f.splitSweep.wall.back(),
                 f.one.wall.back(), f.plain.wall.back());
  }
  if (server->Stop() != 0) fail("pvesim did not exit 0 after SIGTERM");
  std::tie(f.journalCPU, f.journalWall) = journalOnDisk(dir);
  return f;
}

// ---------------------------------------------------------------------------
// 2. The idle service.

struct IdleFigures {
  std::string cluster;
  size_t tasksListed = 0, taskBytes = 0, guests = 0;
  int polls = 0;          // idle polls in the measured window
  double window = 0;      // seconds
  ProcFigures start, end;
  double statPerPoll = 0, schedPerPoll = 0;  // ms
  double totalStatPerPoll = 0;               // ms, whole life / all polls
  int totalPolls = 0;
  int exitStatus = -1;
  size_t errorLines = 0, lines = 0;
  std::optional<ProcFigures> curlFloor;  // Debian's curl command waiting for an answer
  bool metricsFile = false;              // the service wrote its metrics file after every poll
};

std::optional<fs::path> inPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    fs::path candidate = fs::path(d) / program;
    if (!d.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// What any process that links Debian's libcurl holds resident: the curl
// command, waiting for an answer that the simulator holds back for a while.
std::optional<ProcFigures> curlFloor(const SimServer& sim, const fs::path& dir) {
  auto curl = inPath("curl");
  if (!curl) return std::nullopt;
  sim.Ctl("POST", "/faults", {{"method", "GET"}, {"path", "/version"}, {"delay_ms", 3000}, {"count", 1}});
  Process child({.argv = {curl->string(), "-s", "-o", "/dev/null", sim.API() + "/version"}, .streams = dir / "curl"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ProcFigures p = sample(child.Pid());
  child.Wait();
  return p;
}

IdleFigures measureIdle(const fs::path& dir, const std::string& name, const fs::path& scenario, const Options& o,
                        bool metricsFile = false) {
  IdleFigures f;
  f.cluster = name;
  f.metricsFile = metricsFile;
  const auto server = simulator(dir, name + "-sim", scenario);
  const SimServer& sim = *server;

  // What one poll reads: the task list, in bytes and in records.
  {
    korvane::proxmox::APIClient probe(sim.URL(), kTokenID, kTokenSecret, false);
    auto tasks = probe.RecentTasks(std::stop_token(), 0);
    if (!tasks) fail("tasks: " + tasks.error().Message());
    f.tasksListed = tasks->size();
    auto guests = probe.ListGuests(std::stop_token());
    if (!guests) fail("guests: " + guests.error().Message());
    f.guests = guests->size();
    auto answer = sim.Client().Get("/api2/json/cluster/tasks");
    if (!answer || answer->status != 200) fail("task list: no answer");
    f.taskBytes = answer->body.size();
  }

  // Every poll reads the task list once; a fault of 1 ms on that path counts
  // the polls exactly (its hits) without changing what the service does.
  sim.Ctl("POST", "/faults", {{"method", "GET"}, {"path", "/cluster/tasks"}, {"delay_ms", 1}});
  auto polls = [&] {
    json faults = sim.Ctl("GET", "/faults");
    return faults.empty() ? 0 : faults.at(0).at("hits").get<int>();
  };

  fs::path work = dir / (name + "-service");
  fs::create_directories(work);
  fs::remove_all(work / "state");
  std::string config = configText(sim.URL(), work / "state" / "state.json");
  const fs::path metrics = work / "metrics" / "korvane.prom";
  if (metricsFile) {
    fs::create_directories(metrics.parent_path());
    config += fmt::format("metrics:\n  textfile: {}\n", metrics.string());
  }
  korvane::testing::WriteFile(work / "config.yaml", config);
  Process service({.argv = {korvane::testing::KorvaneBinary(), "-config", (work / "config.yaml").string()},
                   .env = {fmt::format("{}={}", korvane::config::kTokenSecretVariable, kTokenSecret)},
                   .streams = work / "service"});
  auto waitPolls = [&](int n, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (polls() < n) {
      if (Clock::now() > deadline) fail(fmt::format("{}: fewer than {} polls in time", name, n));
      if (service.Poll()) fail(name + ": korvane ended early: " + service.Err());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  // The first poll lists the guests and writes the state file; idle polls
  // follow. Samples are taken mid-interval, away from the polls.
  const auto settle = std::chrono::milliseconds(400);
  waitPolls(2, std::chrono::seconds(120));
  std::this_thread::sleep_for(settle);
  f.start = sample(service.Pid());
  const int first = polls();
  auto t0 = Clock::now();
  waitPolls(first + o.polls, std::chrono::seconds(o.polls * 3 + 60));
  std::this_thread::sleep_for(settle);
  f.end = sample(service.Pid());
  auto t1 = Clock::now();
  f.polls = polls() - first;
  f.totalPolls = polls();
  f.window = seconds(t1 - t0);

  f.statPerPoll = (f.end.statCPU - f.start.statCPU) * 1000 / f.polls;
  f.schedPerPoll = (f.end.schedCPU - f.start.schedCPU) * 1000 / f.polls;
  f.totalStatPerPoll = f.end.statCPU * 1000 / f.totalPolls;

  f.exitStatus = service.Stop();
  if (metricsFile && !fs::exists(metrics)) fail(name + ": no metrics file written");
  std::istringstream out(service.Out());
  for (std::string line; std::getline(out, line);) {
    ++f.lines;
    if (line.find(" level=ERROR ") != std::string::npos) ++f.errorLines;
  }
  f.curlFloor = curlFloor(sim, dir);
  if (server->Stop() != 0) fail("pvesim did not exit 0 after SIGTERM");
  return f;
}

// ---------------------------------------------------------------------------
// 3. Latency: the sweep with N guests at once against curl's multi interface.

// Keeps up to n of the sweep's requests in flight on one multi handle: the
// guest list alone first (a sweep knows no guest before it), then the guests,
// each guest's PUT sent once its GET is in, as the sweep does. n easy handles
// set up as bareLoop's; their connections stay in the multi handle's cache
// from one request to the next. Answers are read into memory and not looked
// at.
class BareMulti {
 public:
  BareMulti(const std::string& api, int n) : api_(api) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) fail("curl_multi_init");
    // Room for the n connections that n transfers at once keep open.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(n));
    slots_.resize(static_cast<size_t>(n));
    for (Slot& s : slots_) {
      s.easy = newBareEasy(s.body);
      curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
    }
  }
  ~BareMulti() {
    for (Slot& s : slots_) {
      if (s.easy != nullptr) curl_easy_cleanup(s.easy);
    }
    curl_multi_cleanup(multi_);
  }
  BareMulti(const BareMulti&) = delete;
  BareMulti& operator=(const BareMulti&) = delete;

  // Connections opened so far; with reuse, n.
  long Connections() const { return connections_; }

  // The number of requests that failed or did not answer 200.
  [[gnu::noinline]] size_t Run(const SweepRequests& requests) {
    size_t failures = 0;
    const std::vector<Request>* list = &requests.list;
    failures += run(std::span(list, 1));
    failures += run(requests.guests);
    return failures;
  }

 private:
  struct Slot {
    CURL* easy = nullptr;
    std::string body;
    const std::vector<Request>* chain = nullptr;
    size_t step = 0;
  };

  void send(Slot& s) {
    const Request& r = (*s.chain)[s.step];
    s.body.clear();
    url_.assign(api_).append(r.path);
    headers_.SetRequest(s.easy, url_, r);
    if (curl_multi_add_handle(multi_, s.easy) != CURLM_OK) fail("curl_multi_add_handle");
  }

  // Runs the chains, up to one per slot at a time; within a chain, one
  // request after the other.
  size_t run(std::span<const std::vector<Request>> chains) {
    size_t failures = 0, next = 0, active = 0;
    auto startChain = [&](Slot& s) {
      if (next == chains.size()) return false;
      s.chain = &chains[next++];
      s.step = 0;
      send(s);
      ++active;
      return true;
    };
    for (Slot& s : slots_) {
      if (!startChain(s)) break;
    }
    while (active > 0) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) fail("curl_multi_perform");
      bool sent = false;
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        char* slot = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &slot);
        auto* s = reinterpret_cast<Slot*>(slot);
        long code = 0, opened = 0;
        curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_getinfo(s->easy, CURLINFO_NUM_CONNECTS, &opened);
        if (m->data.result != CURLE_OK || code != 200) ++failures;
        connections_ += opened;
        curl_multi_remove_handle(multi_, s->easy);  // m is gone from here on
        --active;
        if (++s->step < s->chain->size()) {
          send(*s);
          ++active;
          sent = true;
        } else {
          sent = startChain(*s) || sent;
        }
      }
      // A request just handed over starts at the next perform, without waiting.
      if (active > 0 && !sent) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return failures;
  }

  std::string api_;
  std::string url_;
  CURLM* multi_ = nullptr;
  const BareHeaders headers_;
  std::vector<Slot> slots_;
  long connections_ = 0;
};

struct SweepTime {
  double wall = 0, cpu = 0;  // seconds; cpu: the whole benchmark process
};

// One sweep as the program runs it, its lines written to sink.
SweepTime timedSweep(const korvane::config::Config& cfg, korvane::proxmox::Client& client, std::FILE* sink,
                     const std::string& what) {
  korvane::logging::Logger log(korvane::logging::StreamSink(sink), korvane::logging::Level::Info);
  const double c0 = processCPUSeconds();
  auto t0 = Clock::now();
  korvane::watcher::Watcher watcher(cfg, client, log, korvane::watcher::State{});
  auto swept = watcher.Sweep(std::stop_token());
  auto t1 = Clock::now();
  const double c1 = processCPUSeconds();
  if (!swept) fail(fmt::format("{}: {}", what, swept.error().Message()));
  return {seconds(t1 - t0), c1 - c0};
}

// What the simulator counted since its last reset: requests received and
// requests held by the delay fault (the first fault), and the writes.
struct PassCounts {
  long requests = 0, held = 0;
  std::vector<std::pair<std::string, std::string>> puts;
  bool allOK = true;
};

PassCounts passCounts(const SimServer& sim) {
  PassCounts c;
  c.requests = sim.Ctl("GET", "/requests").at("total").get<long>();
  json faults = sim.Ctl("GET", "/faults");
  if (!faults.empty()) c.held = faults.at(0).at("hits").get<long>();
  c.puts = putsOf(sim.Ctl("GET", "/writes"), c.allOK);
  return c;
}

struct LatencyRow {
  int parallel = 0;
  std::vector<double> sweepWall, bareWall;
  std::vector<double> sweepCPU;  // the client's cpu time of each sweep pass
  double floor = 0;  // seconds: requests x the delay as held / N
  double nominalFloor = 0;  // seconds: requests x kLatencyDelayMs / N
  long bareConnections = 0;  // most connections one bare pass opened
};

struct LatencyFigures {
  size_t guests = 0, puts = 0, requests = 0;
  double held = 0;  // seconds one sleep of kLatencyDelayMs takes here
  std::vector<LatencyRow> rows;
  bool sameWrites = true;   // every pass wrote the same PUT bodies
  bool sameCounts = true;   // every pass sent exactly the requests counted, each one held
};

LatencyFigures measureLatency(const fs::path& dir, const Options& o) {
  const auto server = generatedSimulator(dir, "latency", 3, kLatencyGuests, 100);
  const SimServer& sim = *server;
  const DevNull devnull;

  LatencyFigures f;
  const std::vector<korvane::proxmox::Guest> guests = listGuests(sim);
  f.guests = guests.size();
  // The state and change journal in memory, as in the sweep case.
  const MemoryDir state(dir, "latency");

  // The writes come from one sweep without delay; every pass must repeat them.
  sim.Ctl("POST", "/reset");
  {
    const auto cfg = loadConfig(configText(sim.URL(), state.path() / "state.json"), "bench-host");
    korvane::proxmox::APIClient client(cfg.API.URL, cfg.API.TokenID, cfg.API.TokenSecret, false);
    (void)timedSweep(cfg, client, devnull.get(), "latency, first sweep");
  }
  PassCounts first = passCounts(sim);
  if (!first.allOK) fail("latency, first sweep: the cluster refused a write");
  std::map<std::string, std::string> formByPath(first.puts.begin(), first.puts.end());
  const SweepRequests requests = sweepRequests(guests, formByPath);
  f.puts = requests.puts;
  f.requests = requests.size();
  f.held = heldDelaySeconds();

  // A fresh cluster, every request (any method, any path) held kLatencyDelayMs.
  auto resetAndDelay = [&] {
    sim.Ctl("POST", "/reset");
    sim.Ctl("POST", "/faults", {{"method", "*"}, {"path", "/"}, {"match", "prefix"}, {"delay_ms", kLatencyDelayMs}});
  };
  auto check = [&](const std::string& what) {
    PassCounts c = passCounts(sim);
    if (!c.allOK) fail(what + ": the cluster refused a write");
    if (c.puts != first.puts) f.sameWrites = false;
    if (c.requests != static_cast<long>(f.requests) || c.held != c.requests) {
      f.sameCounts = false;
      std::fprintf(stderr, "  %s: %ld requests, %ld held, %zu expected\n", what.c_str(), c.requests, c.held,
                   f.requests);
    }
  };

  for (int n : kLatencyParallel) {
    LatencyRow row;
    row.parallel = n;
    row.floor = static_cast<double>(f.requests) * f.held / n;
    row.nominalFloor = static_cast<double>(f.requests) * kLatencyDelayMs / 1000.0 / n;
    const auto cfg =
        loadConfig(configText(sim.URL(), state.path() / "state.json", "api", n), "bench-host");
    auto sweepPass = [&](int run) {
      resetAndDelay();
      korvane::proxmox::APIClient client(cfg.API.URL, cfg.API.TokenID, cfg.API.TokenSecret, false);
      const std::string what = fmt::format("latency sweep N={} run {}", n, run);
      const SweepTime took = timedSweep(cfg, client, devnull.get(), what);
      row.sweepWall.push_back(took.wall);
      row.sweepCPU.push_back(took.cpu);
      check(what);
    };
    auto barePass = [&](int run) {
      resetAndDelay();
      BareMulti bare(sim.API(), n);
      auto t0 = Clock::now();
      size_t failures = bare.Run(requests);
      row.bareWall.push_back(seconds(Clock::now() - t0));
      row.bareConnections = std::max(row.bareConnections, bare.Connections());
      if (failures > 0) fail(fmt::format("bare multi loop N={} run {}: {} requests failed", n, run, failures));
      check(fmt::format("bare multi loop N={} run {}", n, run));
    };
    // Alternate the order, so a drift in the machine's load hits both alike.
    for (int run = 0; run < o.runs; ++run) {
      if (run % 2 == 0) {
        sweepPass(run);
        barePass(run);
      } else {
        barePass(run);
        sweepPass(run);
      }
      std::fprintf(stderr, "  latency N=%d run %d: sweep %.3f s, bare multi %.3f s, floor %.3f s\n", n, run + 1,
                   row.sweepWall.back(), row.bareWall.back(), row.floor);
    }
    f.rows.push_back(std::move(row));
  }
  if (server->Stop() != 0) fail("pvesim did not exit 0 after SIGTERM");
  return f;
}

// ---------------------------------------------------------------------------
// 4. Mode local: guests at once through pvesh, which takes a second to start.

// Environment variables set for a while; the former values come back at the
// end (the idle service must not find pvesim's systemctl first in PATH).
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct LocalFigures {
  size_t guests = 0;
  long calls = 0;  // pvesh calls of one sweep
  std::vector<double> wall1, wall3;
  bool sameWrites = true;  // both N wrote the same PUT bodies, every pass
  bool sameCalls = true;   // every pass made the same number of calls
};

LocalFigures measureLocal(const fs::path& dir, const Options& o) {
  // One node, so that every guest is the node's own (mode local sweeps only
  // its own node's guests).
  const auto server = generatedSimulator(dir, "local", 1, kLocalGuests, 10);
  const SimServer& sim = *server;
  const DevNull devnull;

  // The local client starts "pvesh" from PATH; the children inherit these.
  ScopedEnv env;
  const char* path = std::getenv("PATH");
  env.Set("PATH", korvane::testing::PveshBinary().parent_path().string() + ":" +
                      (path != nullptr ? path : "/usr/bin:/bin"));
  env.Set("PVESIM_URL", sim.URL());
  env.Set("PVESIM_TOKEN", fmt::format("{}={}", kTokenID, kTokenSecret));
  env.Set("PVESIM_PVESH_DELAY_MS", std::to_string(kLocalDelayMs));

  LocalFigures f;
  f.guests = listGuests(sim).size();
  std::optional<PassCounts> first;
  auto pass = [&](int n, int run) {
    sim.Ctl("POST", "/reset");
    const auto cfg = loadConfig(configText(sim.URL(), dir / "local-state" / "state.json", "local", n), "pve1");
    korvane::proxmox::LocalClient client;
    const std::string what = fmt::format("local sweep N={} run {}", n, run);
    const double wall = timedSweep(cfg, client, devnull.get(), what).wall;
    (n == 1 ? f.wall1 : f.wall3).push_back(wall);
    PassCounts c = passCounts(sim);
    if (!c.allOK) fail(what + ": the cluster refused a write");
    if (!first) {
      first = c;
      f.calls = c.requests;
    } else {
      f.sameWrites = f.sameWrites && c.puts == first->puts;
      f.sameCalls = f.sameCalls && c.requests == first->requests;
    }
    std::fprintf(stderr, "  local N=%d run %d: %.2f s, %ld pvesh calls\n", n, run + 1, wall, c.requests);
  };
  for (int run = 0; run < o.localRuns; ++run) {
    if (run % 2 == 0) {
      pass(1, run);
      pass(3, run);
    } else {
      pass(3, run);
      pass(1, run);
    }
  }
  if (server->Stop() != 0) fail("pvesim did not exit 0 after SIGTERM");
  return f;
}

// ---------------------------------------------------------------------------
// 5. Idle with the guest list comparison.

// The comparison runs every this many polls (reconcile_interval in seconds at poll_interval 1s).
constexpr int kReconcileEvery = 10;

struct ReconcileFigures {
  size_t guests = 0;
  int windowPolls = 0;
  std::vector<double> off, on, offSched, onSched;  // ms per poll, each window
  std::vector<int> lists;                          // guest lists the comparing service read, each window
  int exitOff = -1, exitOn = -1;
};

// Two services at once, each against a simulator of its own: the same
// machine load for both, window by window. A window spans whole intervals of
// the comparing service, so its CPU time is the average over an interval.
ReconcileFigures measureReconcile(const fs::path& dir, const fs::path& scenario, const Options& o) {
  ReconcileFigures f;
  f.windowPolls = 2 * kReconcileEvery;
  struct Service {
    std::unique_ptr<SimServer> sim;
    std::unique_ptr<Process> process;
    int polls() const {
      json faults = sim->Ctl("GET", "/faults");
      return faults.empty() ? 0 : faults.at(0).at("hits").get<int>();
    }
    int lists() const { return sim->Ctl("GET", "/requests")["by_path"].value("GET /cluster/resources", 0); }
  };
  auto startService = [&](const std::string& name, const std::string& interval) {
    Service s;
    s.sim = simulator(dir, name + "-sim", scenario);
    // One poll is one read of the task list: a 1 ms delay fault counts them.
    s.sim->Ctl("POST", "/faults", {{"method", "GET"}, {"path", "/cluster/tasks"}, {"delay_ms", 1}});
    fs::path work = dir / name;
    fs::create_directories(work);
    korvane::testing::WriteFile(work / "config.yaml", configText(s.sim->URL(), work / "state" / "state.json") +
                                                          "reconcile_interval: " + interval + "\n");
    s.process = std::make_unique<Process>(korvane::testing::Command{
        .argv = {korvane::testing::KorvaneBinary(), "-config", (work / "config.yaml").string()},
        .env = {fmt::format("{}={}", korvane::config::kTokenSecretVariable, kTokenSecret)},
        .streams = work / "service"});
    return s;
  };
  Service off = startService("reconcile-off", "0s");
  Service on = startService("reconcile-on", fmt::format("{}s", kReconcileEvery));
  {
    korvane::proxmox::APIClient probe(on.sim->URL(), kTokenID, kTokenSecret, false);
    auto guests = probe.ListGuests(std::stop_token());
    if (!guests) fail("guests: " + guests.error().Message());
    f.guests = guests->size();
  }
  auto waitPolls = [&](const Service& s, int n) {
    auto deadline = Clock::now() + std::chrono::seconds(n * 3 + 120);
    while (s.polls() < n) {
      if (Clock::now() > deadline) fail(fmt::format("fewer than {} polls in time", n));
      if (s.process->Poll()) fail("korvane ended early: " + s.process->Err());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  // The first poll takes the baseline (the whole guest list); idle polls follow.
  waitPolls(off, 2);
  waitPolls(on, 2);
  const int windows = std::max(1, o.polls / f.windowPolls);
  for (int w = 0; w < windows; ++w) {
    const ProcFigures offStart = sample(off.process->Pid()), onStart = sample(on.process->Pid());
    const int offFirst = off.polls(), onFirst = on.polls(), listsFirst = on.lists();
    waitPolls(on, onFirst + f.windowPolls);
    const ProcFigures offEnd = sample(off.process->Pid()), onEnd = sample(on.process->Pid());
    const double offPolls = off.polls() - offFirst, onPolls = on.polls() - onFirst;
    f.off.push_back((offEnd.statCPU - offStart.statCPU) * 1000 / offPolls);
    f.on.push_back((onEnd.statCPU - onStart.statCPU) * 1000 / onPolls);
    f.offSched.push_back((offEnd.schedCPU - offStart.schedCPU) * 1000 / offPolls);
    f.onSched.push_back((onEnd.schedCPU - onStart.schedCPU) * 1000 / onPolls);
    f.lists.push_back(on.lists() - listsFirst);
  }
  f.exitOff = off.process->Stop();
  f.exitOn = on.process->Stop();
  if (off.sim->Stop() != 0 || on.sim->Stop() != 0) fail("pvesim did not exit 0 after SIGTERM");
  return f;
}

// ---------------------------------------------------------------------------

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](int& target) {
      if (i + 1 >= argc) fail(a + " needs a value");
      target = std::stoi(argv[++i]);
      if (target < 1) fail(a + " must be at least 1");
    };
    if (a == "--polls") {
      number(o.polls);
    } else if (a == "--runs") {
      number(o.runs);
    } else if (a == "--local-runs") {
      number(o.localRuns);
    } else if (a == "--parallel") {
      int n = 0;
      number(n);
      o.parallel = n;
    } else if (a == "--nodes") {
      number(o.nodes);
    } else if (a == "--guests") {
      number(o.guests);
    } else if (a == "--tasks") {
      number(o.tasks);
    } else if (a == "--only" && i + 1 < argc) {
      std::string what = argv[++i];
      o.sweep = what == "sweep";
      o.idle = what == "idle";
      o.latency = what == "latency";
      o.local = what == "local";
      o.reconcile = what == "reconcile";
      o.scale = what == "scale";
      if (!o.sweep && !o.idle && !o.latency && !o.local && !o.reconcile && !o.scale) {
        fail("--only takes sweep, idle, latency, local, reconcile or scale");
      }
    } else if (a == "--scale-guests" && i + 1 < argc) {
      std::string both = argv[++i];
      size_t comma = both.find(',');
      if (comma == std::string::npos) fail("--scale-guests takes A,B");
      o.scaleSmall = std::stoi(both.substr(0, comma));
      o.scaleLarge = std::stoi(both.substr(comma + 1));
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--help" || a == "-h") {
      std::puts(
          "bench_watcher [--polls N] [--runs N] [--local-runs N] [--parallel N] [--nodes N] [--guests N] [--tasks N]\n"
          "              [--only sweep|idle|latency|local|reconcile|scale] [--scale-guests A,B] [--keep]");
      std::exit(0);
    } else {
      fail("unknown argument " + a);
    }
  }
  return o;
}

// ---------------------------------------------------------------------------
// 6. Scale: the peak resident memory of korvane -sweep over a large cluster.

// A cluster size's sweeps: the program's peak RSS (its ru_maxrss), wall time
// and the writes it sent.
struct ScaleSide {
  int guests = 0;
  std::vector<double> peakKiB, wall;
  size_t puts = 0;
  bool sameWrites = true;
};

// bench_watcher --peak-of FILE PROGRAM ARGS...: runs the program as its one
// child and writes "<ru_maxrss KiB> <exit status>" to FILE: the peak of the
// program alone, not of this process or of the simulator.
int peakOf(int argc, char** argv) {
  if (argc < 4) return 2;
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execv(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 2;
  }
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) return 2;
  std::fprintf(out, "%ld %d\n", u.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  std::fclose(out);
  return 0;
}

ScaleSide measureScaleSide(const fs::path& dir, const Options& o, int guests) {
  const std::string name = fmt::format("scale-{}", guests);
  const auto server = simulator(dir, name + "-sim", generate(dir, name, o.nodes, guests, 100));
  const SimServer& sim = *server;
  const fs::path work = dir / name;
  fs::create_directories(work);
  korvane::testing::WriteFile(work / "config.yaml", configText(sim.URL(), work / "state" / "state.json"));
  ScaleSide side;
  side.guests = guests;
  std::vector<std::pair<std::string, std::string>> firstPuts;
  for (int run = 0; run < o.runs; ++run) {
    sim.Ctl("POST", "/reset");
    fs::remove_all(work / "state");
    const fs::path figure = work / "peak";
    auto t0 = Clock::now();
    Process sweep({.argv = {fs::read_symlink("/proc/self/exe").string(), "--peak-of", figure.string(),
                            korvane::testing::KorvaneBinary().string(), "-config", (work / "config.yaml").string(),
                            "-sweep"},
                   .env = {fmt::format("{}={}", korvane::config::kTokenSecretVariable, kTokenSecret)},
                   .streams = work / "sweep"});
    if (sweep.Wait(std::chrono::minutes(20)) != 0) fail(name + ": the wrapper failed: " + sweep.Err());
    side.wall.push_back(seconds(Clock::now() - t0));
    std::istringstream in(ReadFile(figure));
    double peak = 0;
    int status = -1;
    in >> peak >> status;
    if (status != 0) fail(fmt::format("{}: korvane -sweep ended with {}", name, status));
    side.peakKiB.push_back(peak);
    bool allOK = false;
    auto puts = putsOf(sim.Ctl("GET", "/writes"), allOK);
    if (!allOK) fail(name + ": the cluster refused a write");
    if (run == 0) firstPuts = std::move(puts);
    else if (puts != firstPuts) side.sameWrites = false;
    std::fprintf(stderr, "  scale %d guests, run %d: peak %.0f KiB, %.1f s\n", guests, run + 1, peak,
                 side.wall.back());
  }
  side.puts = firstPuts.size();
  if (server->Stop() != 0) fail("pvesim did not exit 0 after SIGTERM");
  return side;
}

const char* met(bool yes) { return yes ? "yes" : "NO"; }

void measureAndReport(const fs::path& dir, const Options& o) {
  const std::string loadBefore = loadAverage();
  std::fprintf(stderr, "work directory %s\n", dir.c_str());
  const HostScatter scatterBefore = hostScatter();

  std::optional<fs::path> big;
  std::optional<SweepFigures> sweep;
  std::vector<IdleFigures> idle;
  if (o.sweep || o.idle || o.reconcile) {
    std::fprintf(stderr, "generating %d nodes, %d guests, %d tasks\n", o.nodes, o.guests, o.tasks);
    big = generate(dir, "big", o.nodes, o.guests, o.tasks);
  }
  if (o.sweep) {
    std::fprintf(stderr, "sweep: %d runs each of Watcher::Sweep and the bare loop\n", o.runs);
    sweep = measureSweep(dir, *big, o);
  }
  if (o.idle) {
    std::fprintf(stderr, "idle service, generated cluster: %d polls at 1 s\n", o.polls);
    idle.push_back(measureIdle(dir, "generated", *big, o));
    std::fprintf(stderr, "idle service, generated cluster, 50 tasks per node: %d polls at 1 s\n", o.polls);
    idle.push_back(measureIdle(dir, "generated-50", withDefaultRetention(*big), o));
    std::fprintf(stderr, "idle service, demo cluster: %d polls at 1 s\n", o.polls);
    idle.push_back(measureIdle(dir, "demo", korvane::testing::SourceDir() / "sim/scenarios/demo.json", o));
    std::fprintf(stderr, "idle service, demo cluster, metrics file after every poll: %d polls at 1 s\n", o.polls);
    idle.push_back(
        measureIdle(dir, "demo with metrics file", korvane::testing::SourceDir() / "sim/scenarios/demo.json", o, true));
  }
  std::optional<LatencyFigures> latency;
  if (o.latency) {
    std::fprintf(stderr, "latency: %d guests, every request held %d ms, %d runs at each N\n", kLatencyGuests,
                 kLatencyDelayMs, o.runs);
    latency = measureLatency(dir, o);
  }
  std::optional<LocalFigures> local;
  if (o.local) {
    std::fprintf(stderr, "mode local: %d guests, pvesh %d ms per call, %d runs at N = 1 and N = 3\n", kLocalGuests,
                 kLocalDelayMs, o.localRuns);
    local = measureLocal(dir, o);
  }
  std::optional<std::pair<ScaleSide, ScaleSide>> scale;
  if (o.scale) {
    std::fprintf(stderr, "scale: korvane -sweep over %d and %d guests, %d runs each\n", o.scaleSmall, o.scaleLarge,
                 o.runs);
    ScaleSide small = measureScaleSide(dir, o, o.scaleSmall);  // the smaller first
    scale.emplace(std::move(small), measureScaleSide(dir, o, o.scaleLarge));
  }
  std::optional<ReconcileFigures> reconcile;
  if (o.reconcile) {
    std::fprintf(stderr, "idle with comparison: %d polls at 1 s, comparing every %d s, side by side with none\n",
                 o.polls, kReconcileEvery);
    reconcile = measureReconcile(dir, withDefaultRetention(*big), o);
  }
  const std::string loadAfter = loadAverage();
  const HostScatter scatterAfter = hostScatter();

  std::printf("korvane watcher against pvesim (HTTP on 127.0.0.1, API token)\n");
  std::printf("machine: %u hardware threads; load average before %s, after %s\n",
              std::thread::hardware_concurrency(), loadBefore.c_str(), loadAfter.c_str());
  std::printf("fixed work, 30 slices of about 20 ms cpu, before and after: the median slice %.2fx and %.2fx the "
              "fastest, the slowest %.2fx and %.2fx\n",
              scatterBefore.median, scatterAfter.median, scatterBefore.slowest, scatterAfter.slowest);
  if (big) std::printf("generated cluster: %d nodes, %d guests, %d tasks (seed 1)\n", o.nodes, o.guests, o.tasks);
  std::printf("\n");

  // figure, value, target, met (nullopt: for information, no target)
  std::vector<std::tuple<std::string, std::string, std::string, std::optional<bool>>> rows;
  if (sweep) {
    const SweepFigures& s = *sweep;
    std::printf("1. Sweep over %zu guests, sweep_parallel %s: %zu requests (1 guest list, %zu configuration GETs, "
                "%zu PUTs)\n",
                s.guests, o.parallel ? std::to_string(*o.parallel).c_str() : "default", s.requests, s.guests, s.puts);
    std::printf("   wall: elapsed time; cpu: the benchmark process (the client), sys: of it system time; "
                "server: pvesim's cpu time\n");
    std::printf("   the sweep and the bare loop run where the scheduler places them (client and pvesim share every "
                "CPU)\n");
    std::printf("   %-4s %9s %9s %7s %10s %10s %9s %9s %10s %10s %10s %10s\n", "run", "sweep s", "bare s", "ratio",
                "sw cpu s", "bare cpu s", "sw sys s", "bare sys", "sw srv s", "bare srv s", "sw csw", "bare csw");
    for (size_t i = 0; i < s.sweepWall.size(); ++i) {
      std::printf("   %-4zu %9.3f %9.3f %7.3f %10.3f %10.3f %9.3f %9.3f %10.2f %10.2f %10.0f %10.0f\n", i + 1,
                  s.sweepWall[i], s.bareWall[i], s.sweepWall[i] / s.bareWall[i], s.sweepCPU[i], s.bareCPU[i],
                  s.sweepSystem[i], s.bareSystem[i], s.sweepServer[i], s.bareServer[i], s.sweepSwitches[i],
                  s.bareSwitches[i]);
    }
    const double ms = median(s.sweepWall), mb = median(s.bareWall);
    std::printf("   %-4s %9.3f %9.3f %7.3f %10.3f %10.3f %9.3f %9.3f %10.2f %10.2f %10.0f %10.0f\n", "med", ms, mb,
                ms / mb, median(s.sweepCPU), median(s.bareCPU), median(s.sweepSystem), median(s.bareSystem),
                median(s.sweepServer), median(s.bareServer), median(s.sweepSwitches), median(s.bareSwitches));
    std::printf("   per request: sweep %.1f us, bare %.1f us; client cpu per guest: sweep %.1f us, bare %.1f us\n",
                ms / static_cast<double>(s.requests) * 1e6, mb / static_cast<double>(s.requests) * 1e6,
                median(s.sweepCPU) / static_cast<double>(s.guests) * 1e6,
                median(s.bareCPU) / static_cast<double>(s.guests) * 1e6);
    std::printf("   every pass (the sweep at both N and in both placements, the plain loop, bare) sent the same PUT "
                "bodies: %s; the sweep's passes and the plain loop journalled the same entries: %s\n",
                s.sameWrites ? "yes" : "NO", s.sameJournal ? "yes" : "NO");
    std::printf("   the passes keep their state and change journal in memory; one journal append on the work "
                "directory's disk costs %.1f us cpu, %.1f us wall (%zu writes: %.3f s cpu)\n",
                s.journalCPU * 1e6, s.journalWall * 1e6, s.puts, s.journalCPU * static_cast<double>(s.puts));
    rows.emplace_back("sweep / bare loop (median wall time)", fmt::format("{:.3f}x", ms / mb),
                      fmt::format("<= {:.1f}x", kSweepRatioTarget), ms / mb <= kSweepRatioTarget);
    // Every pass, to show how far the machine scatters them.
    auto list = [](const std::vector<double>& v) {
      std::string text;
      for (double x : v) text += fmt::format(" {:.3f}", x);
      return text;
    };
    // The cpu contenders, on split cores. The host adds time to some passes
    // and never takes any away (see the fixed work above), so the figures
    // compare each contender's least pass; the medians are listed beside.
    std::printf("   client cpu, on split cores (%s):\n", SplitCores::Describe().c_str());
    std::printf("     least pass: sweep default %.3f s, sweep_parallel 1 %.3f s, plain loop %.3f s; medians %.3f, "
                "%.3f, %.3f s; context switches (medians) %.0f, %.0f, %.0f; wall (medians) %.3f, %.3f, %.3f s\n",
                least(s.splitSweep.cpu), least(s.one.cpu), least(s.plain.cpu), median(s.splitSweep.cpu),
                median(s.one.cpu), median(s.plain.cpu), median(s.splitSweep.switches), median(s.one.switches),
                median(s.plain.switches), median(s.splitSweep.wall), median(s.one.wall), median(s.plain.wall));
    std::printf("     every pass, s: sweep default%s; sweep_parallel 1%s; plain loop%s\n",
                list(s.splitSweep.cpu).c_str(), list(s.one.cpu).c_str(), list(s.plain.cpu).c_str());
    const double parallelOverOne = least(s.splitSweep.cpu) / least(s.one.cpu);
    const double oneOverPlain = least(s.one.cpu) / least(s.plain.cpu);
    // The same as the scheduler places them: the sweep of the table above
    // against sweep_parallel: 1.
    const double sharedOverOne = least(s.sweepCPU) / least(s.sharedOne.cpu);
    std::printf("   client cpu, client and pvesim sharing every CPU:\n");
    std::printf("     least pass: sweep default %.3f s, sweep_parallel 1 %.3f s; medians %.3f, %.3f s; context "
                "switches (medians) %.0f, %.0f; wall (medians) %.3f, %.3f s\n",
                least(s.sweepCPU), least(s.sharedOne.cpu), median(s.sweepCPU), median(s.sharedOne.cpu),
                median(s.sweepSwitches), median(s.sharedOne.switches), ms, median(s.sharedOne.wall));
    std::printf("     every pass, s: sweep default%s; sweep_parallel 1%s\n", list(s.sweepCPU).c_str(),
                list(s.sharedOne.cpu).c_str());
    std::printf("\n");
    rows.emplace_back("sweep cpu, split cores: default N / N = 1", fmt::format("{:.3f}x", parallelOverOne),
                      fmt::format("<= {:.2f}x", kSweepCPUTarget), parallelOverOne <= kSweepCPUTarget);
    rows.emplace_back("sweep cpu, split cores: N = 1 / plain loop", fmt::format("{:.3f}x", oneOverPlain),
                      fmt::format("<= {:.2f}x", kSweepCPUTarget), oneOverPlain <= kSweepCPUTarget);
    rows.emplace_back("  sharing every CPU: default N / N = 1", fmt::format("{:.3f}x", sharedOverOne), "-",
                      std::nullopt);
  }
  for (const IdleFigures& f : idle) {
    std::printf("2. Idle service, %s cluster: %zu guests, %zu tasks listed (%.1f KiB per task list answer)\n",
                f.cluster.c_str(), f.guests, f.tasksListed, static_cast<double>(f.taskBytes) / 1024);
    std::printf("   polls measured %d in %.1f s (all polls %d); exit status after SIGTERM %d; "
                "%zu log lines, %zu at ERROR\n",
                f.polls, f.window, f.totalPolls, f.exitStatus, f.lines, f.errorLines);
    std::printf("   VmRSS %.0f KiB at the start of the window, %.0f KiB at its end (RssAnon %.0f KiB, "
                "RssFile %.0f KiB, Pss %.0f KiB); VmHWM %.0f KiB\n",
                f.start.rssKiB, f.end.rssKiB, f.end.anonKiB, f.end.fileKiB, f.end.pssKiB, f.end.hwmKiB);
    if (f.curlFloor) {
      std::printf("   for comparison, Debian's curl command waiting for one answer: VmRSS %.0f KiB "
                  "(RssAnon %.0f KiB, RssFile %.0f KiB)\n",
                  f.curlFloor->rssKiB, f.curlFloor->anonKiB, f.curlFloor->fileKiB);
    }
    std::printf("   cpu per idle poll: %.3f ms (utime+stime: user %.3f, system %.3f), %.3f ms (schedstat); "
                "whole life / all polls %.3f ms\n\n",
                f.statPerPoll, (f.end.userCPU - f.start.userCPU) * 1000 / f.polls,
                (f.end.systemCPU - f.start.systemCPU) * 1000 / f.polls, f.schedPerPoll, f.totalStatPerPoll);
    const double rssMiB = f.end.rssKiB / 1024;
    rows.emplace_back(fmt::format("idle RSS after {} polls, {}", f.polls, f.cluster),
                      fmt::format("{:.2f} MiB", rssMiB), fmt::format("< {:.0f} MiB", kIdleRSSTargetMiB),
                      rssMiB < kIdleRSSTargetMiB);
    rows.emplace_back(fmt::format("  of it RssAnon (heap, stacks), {}", f.cluster),
                      fmt::format("{:.2f} MiB", f.end.anonKiB / 1024), "-", std::nullopt);
    if (f.curlFloor) {
      rows.emplace_back("  VmRSS of the curl command, idle", fmt::format("{:.2f} MiB", f.curlFloor->rssKiB / 1024),
                        "-", std::nullopt);
    }
    rows.emplace_back(fmt::format("idle cpu per poll, {}", f.cluster), fmt::format("{:.3f} ms", f.statPerPoll),
                      fmt::format("< {:.0f} ms", kIdleCPUTargetMs), f.statPerPoll < kIdleCPUTargetMs);
    rows.emplace_back(fmt::format("exit status after SIGTERM, {}", f.cluster), std::to_string(f.exitStatus), "0",
                      f.exitStatus == 0);
  }
  // What the metrics file adds: the same cluster idle with and without it.
  for (const IdleFigures& with : idle) {
    if (!with.metricsFile) continue;
    for (const IdleFigures& without : idle) {
      if (without.metricsFile || !with.cluster.starts_with(without.cluster + " ")) continue;
      const double added = with.statPerPoll - without.statPerPoll;
      const double addedSched = with.schedPerPoll - without.schedPerPoll;
      std::printf("   the metrics file adds %.3f ms cpu per poll (utime+stime), %.3f ms (schedstat), on the %s "
                  "cluster\n\n",
                  added, addedSched, without.cluster.c_str());
      rows.emplace_back(fmt::format("metrics file, added cpu per poll, {}", without.cluster),
                        fmt::format("{:.3f} ms", addedSched), fmt::format("< {:.0f} ms", kMetricsFileTargetMs),
                        addedSched < kMetricsFileTargetMs);
    }
  }
  if (latency) {
    const LatencyFigures& l = *latency;
    std::printf("3. Latency: %zu guests, every request held %d ms: %zu requests (1 guest list, %zu configuration "
                "GETs, %zu PUTs)\n",
                l.guests, kLatencyDelayMs, l.requests, l.guests, l.puts);
    std::printf("   floor: requests x the hold / N; the hold: %d ms as this machine's timer keeps it, %.3f ms (the "
                "mean of 200 sleeps; the simulator holds with the same sleep); bare: curl's multi interface, N "
                "requests in flight; medians of %d runs\n",
                kLatencyDelayMs, l.held * 1000, o.runs);
    std::printf("   %-3s %9s %9s %9s %12s %11s %11s %10s %12s   %s\n", "N", "floor s", "sweep s", "bare s",
                "sweep/floor", "bare/floor", "sweep/bare", "bare conn", "sweep/5ms fl", "sweep s per run | bare s per run");
    for (const LatencyRow& r : l.rows) {
      const double sw = median(r.sweepWall), bw = median(r.bareWall);
      std::string runs;
      for (double x : r.sweepWall) runs += fmt::format("{:.3f} ", x);
      runs += "|";
      for (double x : r.bareWall) runs += fmt::format(" {:.3f}", x);
      std::printf("   %-3d %9.3f %9.3f %9.3f %12.3f %11.3f %11.3f %10ld %12.3f   %s\n", r.parallel, r.floor, sw, bw,
                  sw / r.floor, bw / r.floor, sw / bw, r.bareConnections, sw / r.nominalFloor, runs.c_str());
      if (r.parallel == kLatencyTargetParallel) {
        rows.emplace_back(fmt::format("latency N={}: sweep / floor", r.parallel), fmt::format("{:.3f}x", sw / r.floor),
                          fmt::format("<= {:.2f}x", kLatencyFloorTarget), sw / r.floor <= kLatencyFloorTarget);
      } else {
        rows.emplace_back(fmt::format("latency N={}: sweep / floor", r.parallel), fmt::format("{:.3f}x", sw / r.floor),
                          "-", std::nullopt);
      }
      rows.emplace_back(fmt::format("latency N={}: sweep / bare multi loop", r.parallel),
                        fmt::format("{:.3f}x", sw / bw), fmt::format("<= {:.1f}x", kLatencyBareTarget),
                        sw / bw <= kLatencyBareTarget);
    }
    // The client's cpu when every request waits: what the workers cost
    // when they are not all busy at once with the simulator on two cores.
    const double oneCPU = l.rows.empty() ? 0 : least(l.rows.front().sweepCPU);
    std::string cpuLine;
    for (const LatencyRow& r : l.rows) {
      cpuLine += fmt::format("{}N = {} {:.3f} s", cpuLine.empty() ? "" : ", ", r.parallel, least(r.sweepCPU));
      if (r.parallel != 1 && oneCPU > 0) {
        rows.emplace_back(fmt::format("latency N={}: sweep cpu / N = 1 (least pass)", r.parallel),
                          fmt::format("{:.3f}x", least(r.sweepCPU) / oneCPU), "-", std::nullopt);
      }
    }
    std::printf("   client cpu of the sweep, least pass: %s\n", cpuLine.c_str());
    std::printf("   every pass sent the same PUT bodies: %s; every pass sent %zu requests, each held: %s\n\n",
                met(l.sameWrites), l.requests, met(l.sameCounts));
  }
  if (local) {
    const LocalFigures& l = *local;
    const double w1 = median(l.wall1), w3 = median(l.wall3);
    std::printf("4. Mode local: %zu guests through pvesh, %d ms per call: %ld calls per sweep\n", l.guests,
                kLocalDelayMs, l.calls);
    std::printf("   N = 1: %.2f s, N = 3: %.2f s (medians of %d runs), N=1 / N=3: %.2fx; "
                "lower bound at N = 3: %.2f s\n",
                w1, w3, o.localRuns, w1 / w3,
                // The guest list comes first and alone; the rest spreads over three.
                (1 + static_cast<double>(l.calls - 1) / 3) * kLocalDelayMs / 1000.0);
    std::printf("   same PUT bodies at both N: %s; same number of calls every pass: %s\n\n", met(l.sameWrites),
                met(l.sameCalls));
    rows.emplace_back("local: sweep N=1 / sweep N=3", fmt::format("{:.2f}x", w1 / w3),
                      fmt::format(">= {:.1f}x", kLocalSpeedupTarget), w1 / w3 >= kLocalSpeedupTarget);
  }
  if (reconcile) {
    const ReconcileFigures& r = *reconcile;
    std::printf("5. Idle with the guest list comparison: %zu guests, comparing every %d polls against "
                "reconcile_interval 0, both running at once; windows of %d polls\n",
                r.guests, kReconcileEvery, r.windowPolls);
    std::printf("   %-6s %12s %12s %7s %14s %14s %9s\n", "window", "off ms/poll", "on ms/poll", "ratio",
                "off sched ms", "on sched ms", "lists on");
    for (size_t i = 0; i < r.off.size(); ++i) {
      std::printf("   %-6zu %12.3f %12.3f %7.3f %14.3f %14.3f %9d\n", i + 1, r.off[i], r.on[i], r.on[i] / r.off[i],
                  r.offSched[i], r.onSched[i], r.lists[i]);
    }
    const double ratio = median(r.onSched) / median(r.offSched);
    std::printf("   medians: off %.3f ms, on %.3f ms per poll (utime+stime); schedstat off %.3f ms, on %.3f ms: "
                "%.3fx; exit status after SIGTERM off %d, on %d\n\n",
                median(r.off), median(r.on), median(r.offSched), median(r.onSched), ratio, r.exitOff, r.exitOn);
    rows.emplace_back("idle cpu per poll, comparing / not", fmt::format("{:.3f}x", ratio),
                      fmt::format("<= {:.1f}x", kReconcileIdleTarget), ratio <= kReconcileIdleTarget);
  }
  if (scale) {
    const auto& [small, large] = *scale;
    std::printf("6. Scale: korvane -sweep (sweep_parallel default, log to a file), %d nodes; peak RSS is the "
                "program's ru_maxrss, medians of %d runs\n",
                o.nodes, o.runs);
    std::printf("   %8s %8s %12s %14s %9s\n", "guests", "PUTs", "peak MiB", "KiB per guest", "wall s");
    for (const ScaleSide* side : {&small, &large}) {
      const double peak = median(side->peakKiB);
      std::printf("   %8d %8zu %12.1f %14.3f %9.1f\n", side->guests, side->puts, peak / 1024,
                  peak / side->guests, median(side->wall));
    }
    const double largeMiB = median(large.peakKiB) / 1024;
    const double slope = (median(large.peakKiB) - median(small.peakKiB)) / (large.guests - small.guests);
    std::printf("   growth per guest between the two: %.3f KiB (%.0f bytes); same PUT bodies every run: %s\n\n", slope,
                slope * 1024, met(small.sameWrites && large.sameWrites));
    rows.emplace_back(fmt::format("sweep peak RSS at {} guests", large.guests), fmt::format("{:.1f} MiB", largeMiB),
                      fmt::format("<= {:.0f} MiB", kScalePeakTargetMiB), largeMiB <= kScalePeakTargetMiB);
    rows.emplace_back("sweep peak RSS growth per guest", fmt::format("{:.3f} KiB", slope), "-", std::nullopt);
  }
  std::printf("%-44s %14s %12s %5s\n", "figure", "measured", "target", "met");
  for (const auto& [figure, value, target, ok] : rows) {
    std::printf("%-44s %14s %12s %5s\n", figure.c_str(), value.c_str(), target.c_str(), ok ? met(*ok) : "-");
  }
}

int run(int argc, char** argv) {
  Options o = parse(argc, argv);
  korvane::testing::TempDir work("bench-watcher");
  // Kept when asked, and when a measurement fails, so its logs can be looked at.
  if (o.keep) work.Keep();
  try {
    measureAndReport(work.Path(), o);
  } catch (...) {
    work.Keep();
    throw;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--peak-of") return peakOf(argc, argv);
  // Only the local simulator is asked; never through a proxy.
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rc = 1;
  try {
    rc = run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_watcher: %s\n", e.what());
  }
  curl_global_cleanup();
  return rc;
}
