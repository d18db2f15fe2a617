// Loading a cluster from a scenario file.
#include <algorithm>
#include <set>

#include "cluster.h"
#include "cluster_util.h"

namespace pvesim {

using namespace util;

namespace {

// Refuses a scenario that is not an object or that has a top-level key outside this list, so a
// misspelt section name stops the load instead of being silently ignored. The "comment" key is
// accepted here and read nowhere in this file.
void checkSectionNames(const Json& s) {
  if (!s.is_object()) throw std::runtime_error("must be a JSON object");
  static constexpr std::string_view known[] = {"settings", "nodes", "storages", "guests", "tasks",
                                               "options", "replication", "backup_jobs", "not_backed_up",
                                               "zfs", "units", "comment"};
  for (auto it = s.begin(); it != s.end(); ++it)
    if (std::find(std::begin(known), std::end(known), it.key()) == std::end(known))
      throw std::runtime_error("unknown section '" + it.key() + "'");
}

// Reads each entry of a list section; `where` names the entry being read
// ("guests[3]"), for the error that reading it may throw.
template <class ReadEntry>
void forEachEntry(const Json& s, const std::string& section, std::string& where, ReadEntry readEntry) {
  // The counter starts at 0, so the first entry is reported as "nodes[0]". A section that is
  // absent reads as an empty list, and readEntry is then never called.
  size_t i = 0;
  for (const auto& entry : s.value(section, Json::array())) {
    where = section + "[" + std::to_string(i++) + "]";
    readEntry(entry);
  }
}

// The colon-separated fields of a UPID; none for an empty text.
std::vector<std::string> upidFields(std::string_view upid) {
  // Splits on every colon. Empty fields between colons are kept, but a trailing colon adds no
  // empty field, because the loop stops once the text is used up.
  std::vector<std::string> fields;
  while (!upid.empty()) {
    size_t colon = upid.find(':');
    fields.emplace_back(upid.substr(0, colon));
    if (colon == std::string_view::npos) break;
    upid.remove_prefix(colon + 1);
  }
  // A UPID such as "UPID:node:pid:pstart:start:type:id:user:" yields exactly 8 fields. Requiring
  // at least 8 keeps the indices 1 to 7 that loadTask reads in range.
  if (!fields.empty() && (fields.size() < 8 || fields[0] != "UPID")) throw std::runtime_error("'upid' is not a UPID");
  return fields;
}

}  // namespace

// The order of the loads matters. Storages and guests look up nodes already loaded, tasks default
// their user to the settings, and the not-backed-up list merges with the guests' flags.
std::expected<std::unique_ptr<Cluster>, std::string> Cluster::FromScenario(const Json& s, Clock clock) {
  std::unique_ptr<Cluster> c(new Cluster());
  // Without a clock the cluster reads the system time. The clock must be set before now() is read
  // on the next line.
  c->clock_ = clock ? std::move(clock) : Clock(systemNowMs);
  // One instant serves every entry, so all boot times and default start times are measured from
  // the same moment.
  const int64_t now = c->now();
  // Until a section is entered, errors read "scenario: ...", for example when checkSectionNames
  // rejects a key.
  std::string where = "scenario";
  try {
    checkSectionNames(s);
    if (auto it = s.find("settings"); it != s.end()) {
      where = "settings";
      c->loadSettings(*it);
    }
    forEachEntry(s, "nodes", where, [&](const Json& n) { c->loadNode(n, now); });
    forEachEntry(s, "storages", where, [&](const Json& st) { c->loadStorage(st); });
    // The digest is taken once all storages are loaded and before any guest is read.
    c->storageDigest_ = c->storageConfigDigest();
    forEachEntry(s, "guests", where, [&](const Json& g) { c->loadGuest(g, now); });
    forEachEntry(s, "tasks", where, [&](const Json& t) { c->loadTask(t, now); });
    // This runs only after every task is in, because pruning works on each node's whole task list.
    c->completeLoadedTasks(now);
    c->loadReplaceableSections(s);
    forEachEntry(s, "units", where, [&](const Json& u) { c->units_.push_back(parseUnit(u, now)); });
    // Without a units section the node has Proxmox VE's status daemon, the
    // unit a service monitor watches by default.
    if (!s.contains("units")) c->units_.push_back(parseUnit(Json{{"name", "pvestatd.service"}}, now));
  } catch (const ScenarioError& e) {
    // A ScenarioError already carries its own location from the section readers, so it is passed
    // on without the `where` prefix.
    return std::unexpected(e.what());
  } catch (const std::exception& e) {
    return std::unexpected(where + ": " + e.what());
  }
  return c;
}

void Cluster::loadSettings(const Json& section) {
  auto& st = settings_;
  // Values below 1 become 1, so 0 or -5 keep one task. Without the key the retention is 50.
  st.taskRetention = static_cast<size_t>(std::max<int64_t>(1, getInt(section, "task_retention", 50)));
  st.statsDelaySeconds = getInt(section, "stats_delay_seconds", st.statsDelaySeconds);
  // Unlike the neighbouring settings, this one falls back to 0 rather than to its previous value.
  st.authFailureDelayMs = getInt(section, "auth_failure_delay_ms", 0);
  st.version = getStr(section, "pve_version", st.version);
  st.user = getStr(section, "user", st.user);
}

void Cluster::loadNode(const Json& n, int64_t now) {
  Node node;
  node.name = getStr(n, "name");
  // The name is required, and each name may appear once. The duplicate check only sees nodes
  // loaded before this one.
  if (node.name.empty()) throw std::runtime_error("'name' is missing");
  if (findNode(node.name)) throw std::runtime_error("node '" + node.name + "' is defined twice");
  node.status = getStr(n, "status", "online");
  checkNodeStatus(node.status);
  node.maxcpu = getInt(n, "maxcpu", node.maxcpu);
  node.cpu = getDouble(n, "cpu", node.cpu);
  node.maxdisk = getInt(n, "maxdisk", node.maxdisk);
  node.disk = getInt(n, "disk", node.disk);
  // The default uptime comes from the name, so it repeats from load to load. bootTime then lies
  // that far before the shared `now`.
  node.uptime = getInt(n, "uptime", 1209600 + static_cast<int64_t>(Seed(node.name) % 500000));
  node.bootTime = now - node.uptime;
  // Memory is reported while the node is online, unless the scenario says null.
  if (n.contains("maxmem")) node.maxmem = optInt(n, "maxmem");
  else node.maxmem = 64LL << 30;
  if (n.contains("mem")) node.mem = optInt(n, "mem");
  else node.mem = node.maxmem ? *node.maxmem / 4 : 8LL << 30;
  nodes_.push_back(std::move(node));
}

void Cluster::loadStorage(const Json& st) {
  Storage sto;
  sto.name = getStr(st, "name");
  if (sto.name.empty()) throw std::runtime_error("'name' is missing");
  sto.type = getStr(st, "type", "dir");
  sto.content = getStr(st, "content", "images,rootdir");
  // With the key absent or null, `shared` stays unset rather than false.
  if (st.contains("shared") && !st["shared"].is_null()) sto.shared = getBool(st, "shared", false);
  for (const auto& nn : st.value("nodes", Json::array())) {
    // Every node listed must already be loaded, which is why nodes are read before storages.
    if (!findNode(nn.get<std::string>())) throw std::runtime_error("node '" + nn.get<std::string>() + "' is not defined");
    sto.nodes.push_back(nn.get<std::string>());
  }
  sto.maxdisk = getInt(st, "maxdisk", 1LL << 40);
  // By default maxdisk is 1 TiB and disk is a fifth of it, 219902325555 bytes.
  sto.disk = getInt(st, "disk", sto.maxdisk / 5);
  // Any other key is kept verbatim in `extra`.
  static constexpr std::string_view own[] = {"name", "type", "content", "shared", "nodes", "maxdisk", "disk"};
  for (auto it = st.begin(); it != st.end(); ++it)
    if (std::find(std::begin(own), std::end(own), it.key()) == std::end(own)) sto.extra[it.key()] = it.value();
  storages_.push_back(std::move(sto));
}

// The digest of storage.cfg, as far as the simulator writes it.
std::string Cluster::storageConfigDigest() const {
  std::string text;
  // Only type, name and content feed the digest, in load order, for example "dir: local\n\tcontent
  // images,rootdir\n". Changes to shared, nodes or extra keys leave it unchanged.
  for (const auto& sto : storages_) text += sto.type + ": " + sto.name + "\n\tcontent " + sto.content + "\n";
  return sha1Hex(text);
}

void Cluster::loadGuest(const Json& gj, int64_t now) {
  Guest g;
  g.vmid = getInt(gj, "vmid", 0);
  // vmid defaults to 0 when absent, so a guest without a vmid fails this range check.
  if (g.vmid < 100 || g.vmid > 999999999) throw std::runtime_error("'vmid' must lie between 100 and 999999999");
  if (guests_.count(g.vmid)) throw std::runtime_error("vmid " + std::to_string(g.vmid) + " is defined twice");
  g.node = getStr(gj, "node");
  if (!findNode(g.node)) throw std::runtime_error("node '" + g.node + "' is not defined");
  g.type = getStr(gj, "type", "qemu");
  if (g.type != "qemu" && g.type != "lxc") throw std::runtime_error("'type' must be qemu or lxc");
  g.status = getStr(gj, "status", "stopped");
  g.pool = getStr(gj, "pool");
  g.maxmem = optInt(gj, "maxmem");
  g.maxdisk = optInt(gj, "maxdisk");
  g.maxcpu = optInt(gj, "maxcpu");
  g.statsFrom = getBool(gj, "stats", true) ? 0 : kNever;
  // Evaluated as (vmid*37) % 500000. For vmid 100 that gives 86400 + 3700 = 90100.
  g.bootTime = now - getInt(gj, "uptime", 86400 + g.vmid * 37 % 500000);
  if (auto cfg = gj.find("config"); cfg != gj.end()) {
    if (!cfg->is_object()) throw std::runtime_error("'config' must be an object");
    g.config = configEntries(*cfg);
  }
  std::string nameKey = g.type == "lxc" ? "hostname" : "name";
  // Containers keep the name under "hostname", VMs under "name". An entry already in config wins,
  // and the scenario name is stored quoted.
  if (gj.contains("name") && !g.Find(nameKey)) g.Set(nameKey, jsonQuote(getStr(gj, "name")));
  if (getBool(gj, "template", false) && !g.Find("template")) g.Set("template", "1");
  if (getBool(gj, "backed_up", true) == false) notBackedUp_.push_back(g.vmid);
  // The digest is computed after config, name and template are final.
  refreshDigest(g);
  guests_.emplace(g.vmid, std::move(g));
}

// A task of the scenario: fields that a given UPID carries serve as defaults.
void Cluster::loadTask(const Json& tj, int64_t now) {
  Task t;
  // Each task receives the next sequence number in load order. completeLoadedTasks uses it for its
  // pstart fallback.
  t.seq = ++taskSeq_;
  std::string upid = getStr(tj, "upid");
  const std::vector<std::string> parts = upidFields(upid);
  auto part = [&](size_t k) { return parts.empty() ? std::string() : parts[k]; };
  auto hexPart = [&](size_t k) -> int64_t {
    // The UPID numbers are hex. A malformed field makes stoull throw, and the error is reported
    // under this task's "tasks[i]" location.
    return parts.empty() ? 0 : static_cast<int64_t>(std::stoull(parts[k], nullptr, 16));
  };
  // Explicit fields override what the UPID carries.
  t.node = getStr(tj, "node", part(1));
  t.type = getStr(tj, "type", part(5));
  if (t.node.empty() || t.type.empty()) throw std::runtime_error("'node' and 'type' are required");
  t.id = taskId(tj, part(6));
  // The user defaults to the settings' user, so settings must be loaded first.
  t.user = getStr(tj, "user", parts.empty() ? settings_.user : part(7));
  t.endtime = optInt(tj, "endtime");
  // Without a UPID a finished task starts two before its end, so an endtime of 1000 gives 998. An
  // unfinished task starts at `now`.
  t.starttime = getInt(tj, "starttime", parts.empty() ? (t.endtime ? *t.endtime - 2 : now) : hexPart(4));
  // The default argument is evaluated even when "pid" is given, so every task without a UPID
  // advances nextPid_ by 17.
  t.pid = getInt(tj, "pid", parts.empty() ? nextPid_ += 17 : hexPart(2));
  t.pstart = getInt(tj, "pstart", parts.empty() ? 0 : hexPart(3));
  if (t.endtime) {
    t.status = getStr(tj, "status", "OK");
    // lastEnd_ keeps the latest end time among the finished tasks.
    lastEnd_ = std::max(lastEnd_, *t.endtime);
  } else {
    double secs = getDouble(tj, "running_seconds", 0);
    if (secs > 0) {
      // The due time uses the millisecond clock, not `now`. For example, 1.5 running seconds gives
      // a due time 1500 ms ahead. Tasks with no positive duration get no due time and are not
      // counted in timedRunning_.
      t.dueMs = nowMs() + static_cast<int64_t>(secs * 1000);
      ++timedRunning_;
    }
    t.finalStatus = getStr(tj, "status", "OK");
  }
  t.upid = upid;
  tasks_.push_back(std::move(t));
}

// Fills in what the loaded tasks left out (the process start, the UPID) and
// keeps each node's list within the retention.
void Cluster::completeLoadedTasks(int64_t now) {
  for (auto& t : tasks_) {
    // The pstart is derived from the start time: starttime boot+50 with pid 4321 gives 50*100 + 21
    // = 5021.
    if (t.pstart == 0) {
      const Node* n = findNode(t.node);
      // A node that is not loaded is treated as booted at `now` - 1209600.
      int64_t boot = n ? n->bootTime : now - 1209600;
      t.pstart = (t.starttime - boot) * 100 + t.pid % 100;
      // Tasks from before the node's last boot ran under an earlier boot.
      if (t.pstart <= 0) t.pstart = 1000 + static_cast<int64_t>(Mix(t.seq) % 400000000);
    }
    // The UPID is formatted only after pstart is settled, so the UPID carries the final value.
    if (t.upid.empty()) t.upid = formatUpid(t);
  }
  // The set prunes each node with tasks exactly once.
  std::set<std::string> taskNodes;
  for (const auto& t : tasks_) taskNodes.insert(t.node);
  for (const auto& n : taskNodes) prune(n);
}

// The sections that the control endpoint can also replace at run time.
void Cluster::loadReplaceableSections(const Json& s) {
  // An absent section reads as null, and each parser accepts null.
  options_ = parseOptions(s.value("options", Json()));
  replication_ = parseReplication(s.value("replication", Json()));
  // When backup_jobs is absent or null, backupJobs_ keeps its current value.
  if (auto it = s.find("backup_jobs"); it != s.end() && !it->is_null()) backupJobs_ = parseBackupJobs(*it);
  // Merges the explicit list after the guests' backed_up flags, skipping vmids already present.
  for (int64_t vmid : parseNotBackedUp(s.value("not_backed_up", Json())))
    if (std::find(notBackedUp_.begin(), notBackedUp_.end(), vmid) == notBackedUp_.end()) notBackedUp_.push_back(vmid);
  // ZFS pools may only be placed on nodes that are loaded.
  zfs_ = parseZfs(s.value("zfs", Json()), [&](std::string_view name) { return findNode(name) != nullptr; });
}

}  // namespace pvesim
