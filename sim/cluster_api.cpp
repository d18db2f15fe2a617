// The REST API answers, built per request from the in-memory records.
#include <algorithm>

#include "cluster.h"
#include "cluster_util.h"
#include "schema.h"

namespace pvesim {

using namespace util;

void Cluster::writeGuestRow(std::string& out, const Guest& g) const {
  ObjectWriter w(Seed(g.vmid));
  // The vmid seed gives both the field order of the writer and the numbers below, so each guest's
  // figures stay the same between requests.
  std::string id = g.type + "/" + std::to_string(g.vmid);
  w.Str("id", id).Int("vmid", g.vmid).Str("node", g.node).Str("type", g.type);
  if (std::string tags = g.Text("tags"); !tags.empty()) w.Str("tags", tags);
  if (std::string lock = g.Lock(); !lock.empty()) w.Str("lock", lock);
  if (!g.pool.empty()) w.Str("pool", g.pool);
  int64_t t = now();
  // Before statsFrom only identity, tags, lock and pool appear, with status "unknown".
  if (t < g.statsFrom) {
    // No statistics yet: the daemon knows only what the guest list holds.
    w.Str("status", "unknown");
    w.WriteTo(out);
    return;
  }
  bool running = g.status == "running";
  int64_t maxmem = guestMaxmem(g);
  uint64_t h = Seed(g.vmid);
  // A running guest reports an uptime of at least 1 second; stopped guests report 0.
  int64_t uptime = running ? std::max<int64_t>(1, t - g.bootTime) : 0;
  w.Str("name", g.Name()).Str("status", g.status).Int("template", g.Template() ? 1 : 0)
      .Int("maxmem", maxmem).Int("maxdisk", guestMaxdisk(g)).Int("maxcpu", guestMaxcpu(g))
      .Int("uptime", uptime);
  if (running) {
    // Memory is 20–79% of maxmem (h % 60 = 10 gives maxmem / 100 × 30); the I/O counters are
    // per-second rates times uptime, so they grow over time; cpu stays below about 0.059; disk is
    // set only for containers, at 10–59% of maxdisk.
    w.Int("mem", maxmem / 100 * static_cast<int64_t>(20 + h % 60))
        .Double("cpu", static_cast<double>(h % 100000) / 1.7e6)
        .Int("diskread", uptime * static_cast<int64_t>(1000 + h % 50000))
        .Int("diskwrite", uptime * static_cast<int64_t>(500 + h % 30000))
        .Int("netin", uptime * static_cast<int64_t>(100 + h % 9000))
        .Int("netout", uptime * static_cast<int64_t>(50 + h % 7000))
        .Int("disk", g.type == "lxc" ? guestMaxdisk(g) / 100 * static_cast<int64_t>(10 + h % 50) : 0);
  } else {
    w.Int("mem", 0).Int("cpu", 0).Int("diskread", 0).Int("diskwrite", 0).Int("netin", 0)
        .Int("netout", 0).Int("disk", 0);
  }
  w.WriteTo(out);
}

void Cluster::writeNodeRow(std::string& out, const Node& n, bool forResources) const {
  // Seeds differ by list so a node's fields are written in one order in resources and another in
  // /nodes.
  ObjectWriter w(Seed(n.name) + (forResources ? 1 : 2));
  w.Str("id", "node/" + n.name).Str("node", n.name).Str("type", "node").Str("status", n.status);
  // Resource rows carry cgroup-mode; /nodes rows carry the node's ssl_fingerprint instead.
  if (forResources) w.Int("cgroup-mode", 2);
  else w.Str("ssl_fingerprint", fingerprint(n.name));
  // Offline nodes show only identity and status; mem and maxmem appear only when the scenario sets
  // them.
  if (n.Online()) {
    w.Str("level", "").Double("cpu", n.cpu).Int("maxcpu", n.maxcpu).Int("disk", n.disk)
        .Int("maxdisk", n.maxdisk).Int("uptime", std::max<int64_t>(1, now() - n.bootTime));
    if (n.mem) w.Int("mem", *n.mem);
    if (n.maxmem) w.Int("maxmem", *n.maxmem);
  }
  w.WriteTo(out);
}

Reply Cluster::getResources(const Params& params) const {
  std::string type;
  // With repeated type parameters the last one counts.
  for (const auto& [k, v] : params)
    if (k == "type") type = v;
  if (!type.empty() && type != "vm" && type != "storage" && type != "node" && type != "sdn")
    return paramError({{"type", "value '" + type + "' does not have a value in the enumeration 'vm, storage, node, sdn'"}});
  Reply r;
  r.data = "[";
  bool first = true;
  // Adds the comma before every row but the first, across all sections.
  auto sep = [&] {
    if (!first) r.data.push_back(',');
    first = false;
  };
  // Sections come in a fixed order: guests by vmid, nodes, storage, then sdn.
  if (type.empty() || type == "vm") {
    r.data.reserve(guests_.size() * 330 + 16);
    for (const auto& [vmid, g] : guests_) {
      sep();
      writeGuestRow(r.data, g);
    }
  }
  if (type.empty() || type == "node") {
    for (const auto& n : nodes_) {
      sep();
      writeNodeRow(r.data, n, true);
    }
  }
  if (type.empty() || type == "storage") {
    for (const auto& s : storages_) {
      for (const auto& n : nodes_) {
        // A storage gets one row per node it is limited to, or per node when its list is empty.
        if (!s.nodes.empty() && std::find(s.nodes.begin(), s.nodes.end(), n.name) == s.nodes.end()) continue;
        sep();
        ObjectWriter w(Seed(s.name + "/" + n.name));
        w.Str("id", "storage/" + n.name + "/" + s.name).Str("storage", s.name).Str("node", n.name)
            .Str("type", "storage").Str("plugintype", s.type).Str("content", s.content)
            .Int("shared", s.Shared() ? 1 : 0);
        // On an offline node the storage is "unknown" and its sizes are left out.
        if (n.Online()) w.Str("status", "available").Int("disk", s.disk).Int("maxdisk", s.maxdisk);
        else w.Str("status", "unknown");
        w.WriteTo(r.data);
      }
    }
  }
  if (type.empty() || type == "sdn") {
    for (const auto& n : nodes_) {
      // Offline nodes have no sdn row.
      if (!n.Online()) continue;
      sep();
      ObjectWriter w(Seed("sdn/" + n.name));
      w.Str("id", "sdn/" + n.name + "/localnetwork").Str("sdn", "localnetwork").Str("node", n.name)
          .Str("type", "sdn").Str("status", "ok");
      w.WriteTo(r.data);
    }
  }
  r.data.push_back(']');
  return r;
}

Reply Cluster::getNodes() const {
  return listReply(nodes_.size(), [&](std::string& out, size_t i) { writeNodeRow(out, nodes_[i], false); });
}

Reply Cluster::getStorage() const {
  return listReply(storages_.size(), [&](std::string& out, size_t i) {
    const auto& s = storages_[i];
    ObjectWriter w(Seed("storage:" + s.name));
    // Every row carries the same storage configuration digest.
    w.Str("storage", s.name).Str("type", s.type).Str("content", s.content).Str("digest", storageDigest_);
    // shared appears only when configured, whereas resource rows report the derived value.
    if (s.shared) w.Int("shared", *s.shared ? 1 : 0);
    if (!s.nodes.empty()) {
      std::string list;
      for (const auto& n : s.nodes) list += (list.empty() ? "" : ",") + n;
      w.Str("nodes", list);
    }
    // Type defaults fill only keys the scenario leaves out: a dir storage without path gets
    // "/var/lib/vz", one with a path keeps it.
    Json extra = s.extra;
    auto dflt = [&](const char* k, Json v) {
      if (!extra.contains(k)) extra[k] = std::move(v);
    };
    if (s.type == "dir") {
      dflt("path", "/var/lib/vz");
      dflt("prune-backups", "keep-all=1");
    } else if (s.type == "lvmthin") {
      dflt("thinpool", "data");
      dflt("vgname", "pve");
    } else if (s.type == "zfspool") {
      dflt("pool", "rpool/data");
      dflt("sparse", 1);
    } else if (s.type == "rbd") {
      dflt("pool", s.name);
      dflt("krbd", 0);
    }
    for (auto it = extra.begin(); it != extra.end(); ++it) w.Value(it.key(), it.value());
    w.WriteTo(out);
  });
}

// The guests that no backup job selects (disabled jobs count as well, as in
// Proxmox VE), together with those listed explicitly; ascending by number.
Reply Cluster::getNotBackedUp() const {
  std::vector<int64_t> listed;
  // Without a jobs section only the explicitly listed guests appear.
  if (backupJobs_) {
    for (const auto& [vmid, g] : guests_)
      if (std::none_of(backupJobs_->begin(), backupJobs_->end(), [&](const BackupJob& j) { return j.Selects(g); }))
        listed.push_back(vmid);
  }
  for (int64_t vmid : notBackedUp_)
    if (guests_.count(vmid)) listed.push_back(vmid);
  std::sort(listed.begin(), listed.end());
  // A guest both unselected and listed explicitly appears once.
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());

  return listReply(listed.size(), [&](std::string& out, size_t i) {
    const Guest& g = guests_.at(listed[i]);
    ObjectWriter w(Seed(g.vmid) + 3);
    w.Int("vmid", g.vmid).Str("type", g.type);
    // Only a configured name is given, not the "VM 100" fallback of Name().
    std::string name = g.Text(g.type == "lxc" ? "hostname" : "name");
    if (!name.empty()) w.Str("name", name);
    w.WriteTo(out);
  });
}

Reply Cluster::getBackupJobs() const {
  // Without a jobs section the count is 0, so the optional is never dereferenced.
  return listReply(backupJobs_ ? backupJobs_->size() : 0, [&](std::string& out, size_t i) {
    AppendJson(out, (*backupJobs_)[i].raw, Seed((*backupJobs_)[i].id));
  });
}

// Jobs without a source get the node their guest is on now: Proxmox VE writes
// it at creation and moves it along when the guest migrates.
Reply Cluster::getReplication() const {
  return listReply(replication_.size(), [&](std::string& out, size_t i) {
    const Json& job = replication_[i];
    uint64_t seed = Seed(job.value("id", std::string()));
    auto guest = guests_.find(job.value("guest", int64_t{0}));
    // Jobs with an explicit source, or whose guest is gone, are answered as stored.
    if (job.contains("source") || guest == guests_.end()) {
      AppendJson(out, job, seed);
      return;
    }
    Json filled = job;
    filled["source"] = guest->second.node;
    AppendJson(out, filled, seed);
  });
}

Reply Cluster::getGuestList(const Node& node, std::string_view kind) const {
  Reply r;
  r.data = "[";
  bool first = true;
  // Container vmids are written as text when versionNumber of the configured version is below 802.
  bool vmidAsText = kind == "lxc" && versionNumber(settings_.version) < 802;
  int64_t t = now();
  for (const auto& [vmid, g] : guests_) {
    if (g.node != node.name || g.type != kind) continue;
    if (!first) r.data.push_back(',');
    first = false;
    bool running = g.status == "running";
    int64_t maxmem = guestMaxmem(g);
    uint64_t h = Seed(vmid);
    ObjectWriter w(Seed(vmid) + 5);
    if (vmidAsText) w.Str("vmid", std::to_string(vmid));
    else w.Int("vmid", vmid);
    w.Str("name", g.Name()).Str("status", running ? "running" : "stopped").Int("maxmem", maxmem)
        .Int("maxdisk", guestMaxdisk(g)).Int("cpus", guestMaxcpu(g))
        .Int("uptime", running ? std::max<int64_t>(1, t - g.bootTime) : 0)
        .Int("mem", running ? maxmem / 100 * static_cast<int64_t>(20 + h % 60) : 0)
        .Int("netin", 0).Int("netout", 0).Int("diskread", 0).Int("diskwrite", 0).Int("disk", 0);
    if (running) w.Int("pid", 100000 + static_cast<int64_t>(h % 3000000)).Double("cpu", static_cast<double>(h % 100000) / 1.7e6);
    else w.Int("cpu", 0);
    if (g.Template()) w.Int("template", 1);
    if (std::string tags = g.Text("tags"); !tags.empty()) w.Str("tags", tags);
    if (std::string lock = g.Lock(); !lock.empty()) w.Str("lock", lock);
    if (kind == "lxc") w.Str("type", "lxc");
    w.WriteTo(r.data);
  }
  r.data.push_back(']');
  return r;
}

// ---------------------------------------------------------------------------
// Guest configuration

Reply Cluster::getConfig(const Guest& g) const {
  ObjectWriter w(Seed(g.vmid) + 7);
  // Values go out as their stored JSON text, so each key keeps its text or number type; the digest
  // comes last.
  for (const auto& e : g.config) w.Raw(e.key, e.raw);
  w.Str("digest", g.digest);
  Reply r;
  r.data.clear();
  w.WriteTo(r.data);
  return r;
}

// Reads all parameters, then answers the first failure in this order: parameter errors (400),
// nothing to change, digest mismatch, lock. Only when all pass are the fields set, the deletions
// applied and the digest renewed.
Reply Cluster::putConfig(Guest& g, const Params& params, bool async) {
  std::vector<std::pair<std::string, std::string>> errors;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> deletes;
  std::string digest;
  bool skiplock = false;
  for (const auto& [k, v] : params) {
    if (k == "digest") { digest = v; continue; }
    if (k == "skiplock") { skiplock = v == "1"; continue; }
    // revert is always ignored; background_delay only on the async POST, while on PUT it goes
    // through the schema check.
    if (k == "revert" || (k == "background_delay" && async)) continue;
    if (k == "delete") {
      std::string item;
      // Items split on comma, semicolon or space with empty ones skipped: "a,,b c" deletes a and
      // b.
      for (char ch : v + ",") {
        if (ch == ',' || ch == ';' || ch == ' ') {
          if (!item.empty()) deletes.push_back(item);
          item.clear();
        } else {
          item.push_back(ch);
        }
      }
      continue;
    }
    auto type = ConfigKeyType(g.type, k);
    if (!type) {
      errors.emplace_back(k, std::string(kNotInSchema));
      continue;
    }
    std::string why;
    auto norm = NormaliseValue(*type, v, why);
    if (!norm) {
      errors.emplace_back(k, why);
      continue;
    }
    // The JSON type of the value: the one the guest already has for the key,
    // else the schema's (memory of QEMU guests became a text in 8.1).
    bool canBeNumber = *type == KeyType::Integer || *type == KeyType::Boolean || *type == KeyType::Decimal ||
                       (*type == KeyType::Memory && norm->find('=') == std::string::npos);
    bool numeric;
    // A quoted stored value keeps the key quoted; a new memory key is numeric below 801; other new
    // keys are numeric only for integers and booleans. Example: new cores "4" is stored as 4,
    // while memory "4096,balloon=0" is always quoted.
    if (const ConfigEntry* existing = g.Find(k)) numeric = !existing->raw.empty() && existing->raw.front() != '"';
    else if (*type == KeyType::Memory) numeric = versionNumber(settings_.version) < 801;
    else numeric = *type == KeyType::Integer || *type == KeyType::Boolean;
    fields.emplace_back(k, numeric && canBeNumber ? *norm : jsonQuote(*norm));
  }
  for (const auto& d : deletes) {
    // Setting and deleting one key is refused, as is deleting a key outside the schema; deleting a
    // valid key the guest lacks is accepted.
    if (std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == d; }))
      errors.emplace_back("delete", "you can't use '-" + d + "' and -delete " + d + "' at the same time");
    else if (!ConfigKeyType(g.type, d))
      errors.emplace_back("delete", "invalid configuration option '" + d + "'");
  }
  if (!errors.empty()) return paramError(std::move(errors));
  if (fields.empty() && deletes.empty()) return error(500, "no options specified");
  // An empty digest skips the check.
  if (!digest.empty() && digest != g.digest)
    return error(500, "detected modified configuration - file changed by another user? Try again.");
  // skiplock=1 lets the change through a lock.
  if (std::string lock = g.Lock(); !lock.empty() && !skiplock)
    return error(500, guestWord(g.type) + " is locked (" + lock + ")");

  // Sets are applied before deletes; a key in both was refused above.
  for (auto& [k, raw] : fields) g.Set(k, std::move(raw));
  for (const auto& d : deletes) g.Erase(d);
  refreshDigest(g);

  Reply r;
  if (async) {
    Task& t = startTask(g.node, "qmconfig", std::to_string(g.vmid), settings_.user);
    // The UPID is copied before finishTask, which may prune the task; the synchronous answer keeps
    // the default "null" data.
    std::string upid = t.upid;
    finishTask(t, "OK", nowMs());
    r.data = jsonQuote(upid);
  }
  return r;
}

// ---------------------------------------------------------------------------
// ZFS

Reply Cluster::getZfsList(const Node& node) const {
  auto it = zfs_.find(node.name);
  return listReply(it == zfs_.end() ? 0 : it->second.size(), [&](std::string& out, size_t i) {
    Json row = it->second[i];
    // The detail member is kept for the single-pool answer and left out of the list.
    row.erase("detail");
    AppendJson(out, row, Seed(node.name + "/" + row.value("name", std::string())));
  });
}

Reply Cluster::getZfsPool(const Node& node, std::string_view pool) const {
  auto it = zfs_.find(node.name);
  // The first pool with a matching name answers; an unknown node or pool gives the error zpool
  // would give.
  if (it != zfs_.end()) {
    for (const auto& p : it->second) {
      if (p.value("name", std::string()) != pool) continue;
      Json detail = p["detail"];
      // A detail object without a name gets the pool name from the path.
      if (detail.is_object() && !detail.contains("name")) detail["name"] = std::string(pool);
      Reply r;
      r.data.clear();
      AppendJson(r.data, detail, Seed(std::string(pool)) + 11);
      return r;
    }
  }
  return error(500, "command '/sbin/zpool status -P -v " + std::string(pool) + "' failed: exit code 1");
}

// ---------------------------------------------------------------------------
// Routing

// The parts of a path that a route's placeholders stand for. Path segments are
// never empty, so an empty part is one the route does not have.
struct Cluster::PathArgs {
  // Views into the request path, valid only while it lives.
  std::string_view node, kind, vmid, pool;
};

// What a route's answer works with, once the shared checks have passed.
struct Cluster::RouteCall {
  // Refers to the caller's parameters, which must outlive the call.
  const Params& params;
  Node* node = nullptr;  // set when the route names a node
  std::string_view kind;
  int64_t vmid = 0;
  std::string_view pool;
};

struct Cluster::Route {
  using Answer = Reply (*)(Cluster&, const RouteCall&);
  using Allowed = std::optional<std::vector<std::string_view>>;

  Route(std::string_view routeMethod, std::string_view path, Allowed params, Answer routeAnswer)
      : method(routeMethod), pattern(splitPath(path)), allowed(std::move(params)), answer(routeAnswer) {}

  // The placeholders {node}, {kind} (qemu or lxc), {vmid} and {pool} take one segment each.
  std::optional<PathArgs> Match(std::string_view requestMethod, const std::vector<std::string_view>& seg) const {
    // Method and segment count must both match; placeholders other than {kind} accept any segment
    // and are checked later in answer.
    if (requestMethod != method || seg.size() != pattern.size()) return std::nullopt;
    PathArgs args;
    for (size_t i = 0; i < seg.size(); ++i) {
      // A {kind} segment other than qemu or lxc falls through to the literal comparison and fails
      // the match.
      if (pattern[i] == "{node}") args.node = seg[i];
      else if (pattern[i] == "{kind}" && (seg[i] == "qemu" || seg[i] == "lxc")) args.kind = seg[i];
      else if (pattern[i] == "{vmid}") args.vmid = seg[i];
      else if (pattern[i] == "{pool}") args.pool = seg[i];
      else if (pattern[i] != seg[i]) return std::nullopt;
    }
    return args;
  }

  std::string_view method;
  std::vector<std::string_view> pattern;
  Allowed allowed;  // the query or form parameters the route takes; nullopt: any (the answer judges them)
  Answer answer;
};

namespace {

std::optional<std::vector<std::string_view>> only(std::initializer_list<std::string_view> names) {
  // An engaged list, so only({}) means the route takes no parameters at all.
  return std::vector<std::string_view>(names);
}

}  // namespace

// Every path of the REST API that has a handler. A request that matches none
// is not implemented (501), as with the daemon.
const std::vector<Cluster::Route>& Cluster::routes() {
  // Parameters not checked: the directory and the version take any, a
  // configuration write judges its fields itself.
  static const Route::Allowed kAny = std::nullopt;
  // Built once; the first matching route answers, and the async POST config exists for QEMU only.
  static const std::vector<Route> table = {
      {"GET", "/", kAny, [](Cluster& c, const RouteCall&) { return c.getDirectory(); }},
      {"GET", "/version", kAny, [](Cluster& c, const RouteCall&) { return c.getVersion(); }},
      {"GET", "/cluster/tasks", only({}), [](Cluster& c, const RouteCall&) { return c.getTasks(); }},
      {"GET", "/cluster/resources", only({"type"}),
       [](Cluster& c, const RouteCall& r) { return c.getResources(r.params); }},
      {"GET", "/cluster/backup-info/not-backed-up", only({}),
       [](Cluster& c, const RouteCall&) { return c.getNotBackedUp(); }},
      {"GET", "/cluster/options", only({}), [](Cluster& c, const RouteCall&) { return c.getOptions(); }},
      {"GET", "/cluster/backup", only({}), [](Cluster& c, const RouteCall&) { return c.getBackupJobs(); }},
      {"GET", "/cluster/replication", only({}), [](Cluster& c, const RouteCall&) { return c.getReplication(); }},
      {"GET", "/storage", only({"type"}), [](Cluster& c, const RouteCall&) { return c.getStorage(); }},
      {"GET", "/nodes", only({}), [](Cluster& c, const RouteCall&) { return c.getNodes(); }},
      {"GET", "/nodes/{node}/{kind}", only({"full"}),
       [](Cluster& c, const RouteCall& r) { return c.getGuestList(*r.node, r.kind); }},
      {"GET", "/nodes/{node}/{kind}/{vmid}/config", only({"current", "snapshot"}),
       [](Cluster& c, const RouteCall& r) { return c.readConfig(r, r.kind); }},
      {"PUT", "/nodes/{node}/{kind}/{vmid}/config", kAny,
       [](Cluster& c, const RouteCall& r) { return c.writeConfig(r, r.kind, false); }},
      {"POST", "/nodes/{node}/qemu/{vmid}/config", kAny,
       [](Cluster& c, const RouteCall& r) { return c.writeConfig(r, "qemu", true); }},
      {"GET", "/nodes/{node}/disks/zfs", only({}),
       [](Cluster& c, const RouteCall& r) { return c.getZfsList(*r.node); }},
      {"GET", "/nodes/{node}/disks/zfs/{pool}", only({}),
       [](Cluster& c, const RouteCall& r) { return c.getZfsPool(*r.node, r.pool); }},
  };
  return table;
}

Reply Cluster::Handle(std::string_view method, std::string_view path, const Params& params) {
  auto seg = splitPath(path);
  for (const Route& route : routes())
    if (auto args = route.Match(method, seg)) return answer(route, *args, params);
  // The path is rebuilt from its segments for the message: DELETE on /nodes/pve1 gives "Method
  // 'DELETE /nodes/pve1' not implemented".
  std::string p = "/";
  for (size_t i = 0; i < seg.size(); ++i) p += (i ? "/" : "") + std::string(seg[i]);
  return error(501, "Method '" + std::string(method) + " " + p + "' not implemented");
}

// The checks that routes share, in the daemon's order: the vmid of the path,
// the parameters, the pool name, then the node (reached last, as the proxy to
// it is); only then the route's own answer.
Reply Cluster::answer(const Route& route, const PathArgs& args, const Params& params) {
  RouteCall call{params, nullptr, args.kind, 0, args.pool};
  if (!args.vmid.empty())
    if (auto bad = parseVmid(args.vmid, call.vmid)) return *bad;
  if (route.allowed)
    if (auto bad = checkParams(params, *route.allowed)) return *bad;
  if (!args.pool.empty() && !validZfsPoolName(args.pool))
    return paramError({{"name", "value does not match the regex pattern"}});
  if (!args.node.empty()) {
    auto node = reachNode(args.node);
    if (!node) return node.error();
    call.node = *node;
  }
  return route.answer(*this, call);
}

std::expected<Node*, Reply> Cluster::reachNode(std::string_view name) {
  std::string nodeName(name);
  Node* node = findNode(nodeName);
  // An unknown node fails with the hostname lookup error (500).
  if (!node)
    return std::unexpected(error(500, "hostname lookup '" + nodeName + "' failed - failed to get address info for: " +
                                          nodeName + ": Name or service not known"));
  if (!node->Online()) {
    // The proxy to the node fails before any handler runs.
    Reply r = error(595, "No route to host");
    r.bare = true;
    return std::unexpected(r);
  }
  return node;
}

// The guest of a configuration path: it must be on that node and of that kind.
std::expected<Guest*, Reply> Cluster::guestAt(const RouteCall& call, std::string_view kind) {
  Guest* g = findGuest(call.vmid);
  // A guest on another node or of another kind gets the same answer as a missing one.
  if (!g || g->node != call.node->name || g->type != kind)
    return std::unexpected(
        error(500, "Configuration file '" + confPath(call.node->name, kind, call.vmid) + "' does not exist"));
  return g;
}

Reply Cluster::readConfig(const RouteCall& call, std::string_view kind) {
  auto g = guestAt(call, kind);
  return g ? getConfig(**g) : g.error();
}

Reply Cluster::writeConfig(const RouteCall& call, std::string_view kind, bool async) {
  auto g = guestAt(call, kind);
  return g ? putConfig(**g, call.params, async) : g.error();
}

Reply Cluster::getDirectory() const {
  Reply r;
  r.data = R"([{"subdir":"version"},{"subdir":"cluster"},{"subdir":"nodes"},{"subdir":"storage"},{"subdir":"access"},{"subdir":"pools"}])";
  return r;
}

Reply Cluster::getVersion() const {
  Reply r;
  // Cuts at the last dot: "8.2.4" gives "8.2"; a version without a dot is used whole.
  std::string release = settings_.version.substr(0, settings_.version.rfind('.'));
  ObjectWriter w(17);
  w.Str("version", settings_.version).Str("release", release).Str("repoid", "b0f7ba5a8c1d7e0f");
  r.data.clear();
  w.WriteTo(r.data);
  return r;
}

Reply Cluster::getOptions() const {
  Reply r;
  r.data.clear();
  // The options are answered as stored, with no defaults filled in.
  AppendJson(r.data, options_, 23);
  return r;
}

}  // namespace pvesim
