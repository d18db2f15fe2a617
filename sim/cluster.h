// The simulated cluster: nodes, storages, guests with their configurations, the
// task list, pools, replication jobs, backup coverage and systemd units, held in
// memory. Answers of the REST API are built per request from these structures.
// Not thread-safe: the caller holds one lock around every call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_out.h"

namespace pvesim {

struct ConfigEntry {
  std::string key;
  std::string raw;  // the value as JSON text: "\"2048\"" or "2048"
};

struct Guest {
  int64_t vmid = 0;
  std::string node;
  std::string type = "qemu";  // qemu | lxc
  std::string status = "stopped";
  std::vector<ConfigEntry> config;
  std::string digest;
  std::optional<int64_t> maxmem, maxdisk, maxcpu;  // overrides of the derived values
  int64_t statsFrom = 0;  // Unix time from which statistics exist (RRD data)
  int64_t bootTime = 0;   // for the uptime of running guests
  std::string pool;

  const ConfigEntry* Find(std::string_view key) const;
  // The value as text: JSON texts unquoted, numbers as written, "" when missing.
  std::string Text(std::string_view key) const;
  void Set(std::string_view key, std::string raw);
  bool Erase(std::string_view key);
  std::string Name() const;  // name/hostname, or Proxmox's "VM 100" / "CT100"
  bool Template() const;
  std::string Lock() const;
};

struct Node {
  std::string name;
  std::string status = "online";
  std::optional<int64_t> mem, maxmem;
  int64_t maxcpu = 16, maxdisk = 100LL << 30, disk = 8LL << 30, uptime = 0;
  double cpu = 0.02;
  int64_t bootTime = 0;
  bool Online() const { return status == "online"; }
};

struct Storage {
  std::string name, type, content;
  std::optional<bool> shared;      // as configured
  std::vector<std::string> nodes;  // empty: all nodes
  int64_t maxdisk = 0, disk = 0;
  Json extra = Json::object();     // further configuration keys, passed through
  bool Shared() const;
};

enum class Completion { None, Unlock, Destroy };

struct Task {
  uint64_t seq = 0;
  std::string upid, node, type, id, user;
  int64_t pid = 0, pstart = 0, starttime = 0;
  std::optional<int64_t> endtime;
  std::string status;            // empty while running
  int64_t dueMs = 0;             // running: finishes then by itself; 0 = until told
  std::string finalStatus = "OK";
  Completion completion = Completion::None;
  int64_t guest = 0;
  bool Running() const { return !endtime.has_value(); }
};

struct Unit {
  std::string name;
  std::string loadState = "loaded";
  std::string activeState = "active";
  std::string subState = "running";
  int64_t activeEnter = 0;  // Unix seconds; 0 = never
  int restarts = 0;         // restart attempts, failed ones included
  std::string restartError;  // non-empty: restart fails with this text
  std::optional<double> crashAfterS;  // fails again this long after each successful restart
  std::optional<int64_t> crashAtMs;   // when the pending crash happens
  int64_t hangMs = 0;  // the systemctl front's answers for this unit are held this long
  int hanging = 0;     // front answers being held right now

  void Fail();
};

struct Settings {
  size_t taskRetention = 50;      // finished tasks kept per node
  int64_t statsDelaySeconds = 10;  // new guests get statistics this long after their task
  int64_t authFailureDelayMs = 0;  // the real daemon waits 3 s after a refused login
  std::string version = "8.2.4";
  std::string user = "root@pam";
};

// A backup job of the data center (a vzdump section of jobs.cfg).
struct BackupJob {
  Json raw = Json::object();  // the job as answered: given keys, types as Proxmox VE has them
  std::string id;
  bool all = false;
  std::string node, pool;                // empty: any node, no pool
  std::vector<int64_t> vmids, exclude;   // sorted
  bool Selects(const Guest& g) const;
};

// The answer of one REST call below /api2/json.
struct Reply {
  int status = 200;
  std::string reason;         // empty: the standard phrase
  std::string data = "null";  // JSON text of the payload
  std::vector<std::pair<std::string, std::string>> errors;  // per parameter (status 400)
  bool bare = false;  // an error of the daemon itself: status line only, empty body
};

struct ControlError {
  int status;
  std::string message;
};
using ControlResult = std::expected<Json, ControlError>;

using Params = std::vector<std::pair<std::string, std::string>>;

class Cluster {
public:
  using Clock = std::function<int64_t()>;  // milliseconds since the epoch

  static std::expected<std::unique_ptr<Cluster>, std::string> FromScenario(const Json& scenario,
                                                                           Clock clock = {});

  const Settings& settings() const { return settings_; }
  size_t GuestCount() const { return guests_.size(); }
  size_t TaskCount() const { return tasks_.size(); }
  size_t NodeCount() const { return nodes_.size(); }

  // Finishes running tasks whose time has come and lets units crash whose
  // time has come. Call before every operation.
  void Advance();

  // REST API: method, path below /api2/json, decoded query or form parameters.
  Reply Handle(std::string_view method, std::string_view path, const Params& params);

  // Control operations (bodies and results as in sim/README.md).
  ControlResult Clone(const Json& req);
  ControlResult Create(const Json& req, bool restore);
  ControlResult Destroy(const Json& req);
  ControlResult AddTask(const Json& req);
  ControlResult Finish(const Json& req);
  ControlResult UpdateGuest(const Json& req);
  ControlResult CollectStats();
  // Replaces whole sections (options, replication, backup_jobs, not_backed_up,
  // zfs) and changes node fields; nothing changes when any part is refused.
  ControlResult ReplaceSections(const Json& req);
  Json State() const;
  Json Units() const;
  ControlResult GetUnit(std::string_view name) const;
  ControlResult SetUnit(std::string_view name, const Json& req);
  // 404 for units not found or not loaded, 409 for masked ones, 500 (with
  // the unit failed) when the restart fails; every attempt on a loaded unit counts.
  ControlResult RestartUnit(std::string_view name);
  // The systemctl front's answers for a unit are held its hang_ms: HoldAnswer
  // returns that time and counts the answer as hanging until ReleaseAnswer.
  int64_t HoldAnswer(std::string_view name);
  void ReleaseAnswer(std::string_view name);

private:
  Cluster() = default;
  int64_t nowMs() const { return clock_(); }
  int64_t now() const { return clock_() / 1000; }

  // Loading a scenario, one section or entry at a time.
  void loadSettings(const Json& section);
  void loadNode(const Json& entry, int64_t now);
  void loadStorage(const Json& entry);
  std::string storageConfigDigest() const;
  void loadGuest(const Json& entry, int64_t now);
  void loadTask(const Json& entry, int64_t now);
  void completeLoadedTasks(int64_t now);
  void loadReplaceableSections(const Json& scenario);

  Unit* findUnit(std::string_view name);
  // Units whose crash after a restart has come due fail now.
  void settleUnits();

  Node* findNode(std::string_view name);
  Guest* findGuest(int64_t vmid);
  Storage* findStorage(std::string_view name);
  int64_t nextFreeVmid() const;

  void refreshDigest(Guest& g);
  int64_t guestMaxmem(const Guest& g) const;
  int64_t guestMaxdisk(const Guest& g) const;
  int64_t guestMaxcpu(const Guest& g) const;

  // Guest operations of the control endpoint.
  struct GuestTask;
  struct CloneRequest;
  std::expected<Guest*, ControlError> requestedGuest(const Json& req);
  std::expected<CloneRequest, ControlError> readCloneRequest(const Json& req);
  Guest newGuest(int64_t vmid, std::string node, std::string type, const Json& req) const;
  void addLockedGuest(Guest g, std::string_view lock, const Json& req);
  Json startGuestTask(const Json& req, const GuestTask& what);
  void runStartedTask(Task& t, const Json& req);
  const Task* findTask(std::string_view upid) const;

  Task& startTask(std::string node, std::string type, std::string id, std::string user);
  void finishTask(Task& t, std::string status, int64_t atMs);
  void runCompletion(const Task& t);
  void prune(const std::string& node);
  Json taskJson(const Task& t) const;
  void writeTask(std::string& out, const Task& t) const;

  // REST routing: a table of paths with their handlers; the checks they share
  // (vmid, parameters, pool name, node) run in one place.
  struct PathArgs;
  struct RouteCall;
  struct Route;
  static const std::vector<Route>& routes();
  Reply answer(const Route& route, const PathArgs& args, const Params& params);
  std::expected<Node*, Reply> reachNode(std::string_view name);
  std::expected<Guest*, Reply> guestAt(const RouteCall& call, std::string_view kind);
  Reply readConfig(const RouteCall& call, std::string_view kind);
  Reply writeConfig(const RouteCall& call, std::string_view kind, bool async);

  // Answers.
  Reply getDirectory() const;
  Reply getVersion() const;
  Reply getOptions() const;
  Reply getTasks() const;
  Reply getResources(const Params& params) const;
  Reply getNodes() const;
  Reply getStorage() const;
  Reply getNotBackedUp() const;
  Reply getBackupJobs() const;
  Reply getReplication() const;
  Reply getGuestList(const Node& node, std::string_view kind) const;
  Reply getConfig(const Guest& g) const;
  Reply putConfig(Guest& g, const Params& params, bool async);
  Reply getZfsList(const Node& node) const;
  Reply getZfsPool(const Node& node, std::string_view pool) const;
  void writeGuestRow(std::string& out, const Guest& g) const;
  void writeNodeRow(std::string& out, const Node& n, bool forResources) const;

  Clock clock_;
  Settings settings_;
  std::vector<Node> nodes_;
  std::vector<Storage> storages_;
  std::map<int64_t, Guest> guests_;
  std::vector<Task> tasks_;
  uint64_t taskSeq_ = 0;
  size_t timedRunning_ = 0;  // running tasks that end by themselves (dueMs > 0)
  int64_t lastEnd_ = 0;
  int64_t nextPid_ = 0x1f2a0;
  Json options_ = Json::object();
  std::vector<Json> replication_;
  std::vector<int64_t> notBackedUp_;  // listed whatever the backup jobs select
  // Without a jobs section the not-backed-up list is notBackedUp_ alone.
  std::optional<std::vector<BackupJob>> backupJobs_;
  std::map<std::string, std::vector<Json>> zfs_;  // node -> pools (with "detail")
  std::vector<Unit> units_;
  std::string storageDigest_;
  uint64_t macCounter_ = 0;
};

// Parses a size such as "32G", "512M" or "528K" into bytes; 0 when unreadable.
int64_t ParseSize(std::string_view text);

}  // namespace pvesim
