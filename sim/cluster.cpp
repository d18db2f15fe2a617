#include "cluster.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <set>

#include "schema.h"

namespace pvesim {

namespace {

constexpr int64_t kNever = INT64_MAX;
constexpr std::string_view kNotInSchema =
    "property is not defined in schema and the schema does not allow additional properties";

int64_t systemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string jsonQuote(std::string_view s) {
  std::string o;
  AppendString(o, s);
  return o;
}

std::string rawToText(std::string_view raw) {
  if (raw.empty() || raw == "null") return {};
  if (raw.front() == '"') {
    if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
    return Json::parse(raw).get<std::string>();
  }
  return std::string(raw);
}

// A scenario value as the JSON text the API returns for it; nullopt for null.
std::optional<std::string> scenarioRaw(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return std::nullopt;
    case Json::value_t::boolean: return v.get<bool>() ? "1" : "0";
    case Json::value_t::string: return jsonQuote(v.get_ref<const std::string&>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v.dump();
    default: {
      std::string o;
      AppendJson(o, v);
      return o;
    }
  }
}

std::string sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::string hexBytes(uint64_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (int i = digits - 1; i >= 0; --i) s.push_back(hex[(v >> (4 * i)) & 15]);
  return s;
}

std::string makeUuid(uint64_t seed) {
  uint64_t a = mix(seed), b = mix(a);
  std::string h = hexBytes(a, 16) + hexBytes(b, 16);
  h[12] = '4';
  h[16] = "89ab"[b & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::string makeMac(uint64_t seed) {
  uint64_t v = mix(seed);
  char buf[24];
  std::snprintf(buf, sizeof buf, "BC:24:11:%02X:%02X:%02X", static_cast<unsigned>(v & 0xff),
                static_cast<unsigned>((v >> 8) & 0xff), static_cast<unsigned>((v >> 16) & 0xff));
  return buf;
}

std::string fingerprint(std::string_view name) {
  std::string out;
  uint64_t s = Seed(name);
  for (int i = 0; i < 32; ++i) {
    s = mix(s + static_cast<uint64_t>(i));
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(s & 0xff));
    if (i) out.push_back(':');
    out += buf;
  }
  return out;
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (!seg.empty()) out.push_back(seg);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "8.2.4" -> 802
int versionNumber(std::string_view v) {
  int major = 0, minor = 0;
  std::sscanf(std::string(v).c_str(), "%d.%d", &major, &minor);
  return major * 100 + minor;
}

int64_t getInt(const Json& j, const char* key, int64_t def) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  if (it->is_number()) return it->get<int64_t>();
  throw std::runtime_error(std::string("'") + key + "' must be a number");
}

std::string getStr(const Json& j, const char* key, std::string def = {}) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  if (it->is_string()) return it->get<std::string>();
  throw std::runtime_error(std::string("'") + key + "' must be a text");
}

std::optional<int64_t> optInt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<int64_t>();
  throw std::runtime_error(std::string("'") + key + "' must be a number");
}

bool getBool(const Json& j, const char* key, bool def) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  throw std::runtime_error(std::string("'") + key + "' must be true or false");
}

double getDouble(const Json& j, const char* key, double def) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  if (it->is_number()) return it->get<double>();
  throw std::runtime_error(std::string("'") + key + "' must be a number");
}

Reply error(int status, std::string reason) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

Reply paramError(std::vector<std::pair<std::string, std::string>> errors) {
  Reply r = error(400, "Parameter verification failed.");
  r.errors = std::move(errors);
  return r;
}

// Unknown parameters are refused, like the real schema check.
std::optional<Reply> checkParams(const Params& params, std::initializer_list<std::string_view> allowed) {
  std::vector<std::pair<std::string, std::string>> errors;
  for (const auto& [k, v] : params)
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end())
      errors.emplace_back(k, std::string(kNotInSchema));
  if (errors.empty()) return std::nullopt;
  return paramError(std::move(errors));
}

std::optional<Reply> parseVmid(std::string_view seg, int64_t& vmid) {
  bool digits = !seg.empty() && seg.size() < 12 &&
                std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits)
    return paramError({{"vmid", "type check ('integer') failed - got '" + std::string(seg) + "'"}});
  vmid = std::stoll(std::string(seg));
  if (vmid < 100) return paramError({{"vmid", "value must have a minimum value of 100"}});
  if (vmid > 999999999) return paramError({{"vmid", "value must have a maximum value of 999999999"}});
  return std::nullopt;
}

std::string guestWord(std::string_view type) { return type == "lxc" ? "CT" : "VM"; }

std::string confPath(std::string_view node, std::string_view type, int64_t vmid) {
  return "nodes/" + std::string(node) + (type == "lxc" ? "/lxc/" : "/qemu-server/") +
         std::to_string(vmid) + ".conf";
}

// The volume part of a disk line is everything before the first comma.
bool isCdrom(std::string_view value) { return value.find("media=cdrom") != std::string_view::npos; }

// Renames the volume of a disk line for a clone.
std::string cloneVolume(std::string_view value, std::string_view kind, int64_t newid, bool full,
                        const std::string& targetStorage) {
  size_t comma = value.find(',');
  std::string volid(value.substr(0, comma));
  std::string rest(comma == std::string_view::npos ? std::string_view() : value.substr(comma));
  size_t colon = volid.find(':');
  if (colon == std::string::npos) return std::string(value);
  std::string storage = volid.substr(0, colon);
  std::string volname = volid.substr(colon + 1);
  std::string id = std::to_string(newid);

  if (volname.find("cloudinit") != std::string::npos)
    return storage + ":vm-" + id + "-cloudinit" + rest;

  // Disk number and file suffix from the last path element (vm-100-disk-1.qcow2).
  std::string last = volname.substr(volname.rfind('/') == std::string::npos ? 0 : volname.rfind('/') + 1);
  std::string suffix;
  if (size_t dot = last.find('.'); dot != std::string::npos) suffix = last.substr(dot);
  std::string number = "0";
  if (size_t d = last.find("-disk-"); d != std::string::npos) {
    size_t s = d + 6, e = s;
    while (e < last.size() && last[e] >= '0' && last[e] <= '9') ++e;
    if (e > s) number = last.substr(s, e - s);
  }
  bool subvol = last.rfind("subvol-", 0) == 0 || last.rfind("basevol-", 0) == 0;
  std::string fresh = (subvol ? "subvol-" : "vm-") + id + "-disk-" + number + suffix;
  if (suffix.size() > 0 || volname.find('/') != std::string::npos) fresh = id + "/" + fresh;
  (void)kind;
  if (full) return (targetStorage.empty() ? storage : targetStorage) + ":" + fresh + rest;
  return storage + ":" + volname + "/" + fresh + rest;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

const ConfigEntry* Guest::Find(std::string_view key) const {
  for (const auto& e : config)
    if (e.key == key) return &e;
  return nullptr;
}

std::string Guest::Text(std::string_view key) const {
  const auto* e = Find(key);
  return e ? rawToText(e->raw) : std::string();
}

void Guest::Set(std::string_view key, std::string raw) {
  for (auto& e : config)
    if (e.key == key) {
      e.raw = std::move(raw);
      return;
    }
  config.push_back({std::string(key), std::move(raw)});
}

bool Guest::Erase(std::string_view key) {
  auto it = std::find_if(config.begin(), config.end(), [&](const ConfigEntry& e) { return e.key == key; });
  if (it == config.end()) return false;
  config.erase(it);
  return true;
}

std::string Guest::Name() const {
  std::string n = Text(type == "lxc" ? "hostname" : "name");
  if (!n.empty()) return n;
  return type == "lxc" ? "CT" + std::to_string(vmid) : "VM " + std::to_string(vmid);
}

bool Guest::Template() const {
  std::string t = Text("template");
  return !t.empty() && t != "0";
}

std::string Guest::Lock() const { return Text("lock"); }

bool Storage::Shared() const {
  if (shared) return *shared;
  static constexpr std::string_view sharedTypes[] = {"rbd", "cephfs", "nfs", "cifs", "pbs", "glusterfs", "iscsi", "iscsidirect"};
  return std::find(std::begin(sharedTypes), std::end(sharedTypes), type) != std::end(sharedTypes);
}

int64_t ParseSize(std::string_view text) {
  size_t i = 0;
  double n = 0;
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    n = n * 10 + (text[i] - '0');
    ++i;
    any = true;
  }
  if (i < text.size() && text[i] == '.') {
    double f = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, f /= 10) n += (text[i] - '0') * f;
  }
  if (!any) return 0;
  double mult = 1;
  if (i < text.size()) {
    switch (text[i]) {
      case 'K': case 'k': mult = 1024.0; break;
      case 'M': case 'm': mult = 1024.0 * 1024; break;
      case 'G': case 'g': mult = 1024.0 * 1024 * 1024; break;
      case 'T': case 't': mult = 1024.0 * 1024 * 1024 * 1024; break;
      default: break;
    }
  }
  return static_cast<int64_t>(n * mult);
}

// ---------------------------------------------------------------------------
// Loading

std::expected<std::unique_ptr<Cluster>, std::string> Cluster::FromScenario(const Json& s, Clock clock) {
  std::unique_ptr<Cluster> c(new Cluster());
  c->clock_ = clock ? std::move(clock) : Clock(systemNowMs);
  const int64_t now = c->now();
  std::string where = "scenario";
  try {
    if (!s.is_object()) throw std::runtime_error("must be a JSON object");
    static constexpr std::string_view known[] = {"settings", "nodes", "storages", "guests", "tasks",
                                                 "options", "replication", "not_backed_up", "zfs",
                                                 "units", "comment"};
    for (auto it = s.begin(); it != s.end(); ++it)
      if (std::find(std::begin(known), std::end(known), it.key()) == std::end(known))
        throw std::runtime_error("unknown section '" + it.key() + "'");

    if (auto it = s.find("settings"); it != s.end()) {
      where = "settings";
      auto& st = c->settings_;
      st.taskRetention = static_cast<size_t>(std::max<int64_t>(1, getInt(*it, "task_retention", 50)));
      st.statsDelaySeconds = getInt(*it, "stats_delay_seconds", st.statsDelaySeconds);
      st.authFailureDelayMs = getInt(*it, "auth_failure_delay_ms", 0);
      st.version = getStr(*it, "pve_version", st.version);
      st.user = getStr(*it, "user", st.user);
    }

    size_t i = 0;
    for (const auto& n : s.value("nodes", Json::array())) {
      where = "nodes[" + std::to_string(i++) + "]";
      Node node;
      node.name = getStr(n, "name");
      if (node.name.empty()) throw std::runtime_error("'name' is missing");
      if (c->findNode(node.name)) throw std::runtime_error("node '" + node.name + "' is defined twice");
      node.status = getStr(n, "status", "online");
      node.maxcpu = getInt(n, "maxcpu", node.maxcpu);
      node.cpu = getDouble(n, "cpu", node.cpu);
      node.maxdisk = getInt(n, "maxdisk", node.maxdisk);
      node.disk = getInt(n, "disk", node.disk);
      node.uptime = getInt(n, "uptime", 1209600 + static_cast<int64_t>(Seed(node.name) % 500000));
      node.bootTime = now - node.uptime;
      if (node.Online()) {
        // Online nodes report memory unless the scenario says null.
        auto memIt = n.find("mem"), maxIt = n.find("maxmem");
        if (maxIt == n.end()) node.maxmem = 64LL << 30;
        else if (!maxIt->is_null()) node.maxmem = maxIt->get<int64_t>();
        if (memIt == n.end()) node.mem = node.maxmem ? *node.maxmem / 4 : 8LL << 30;
        else if (!memIt->is_null()) node.mem = memIt->get<int64_t>();
      }
      c->nodes_.push_back(std::move(node));
    }

    i = 0;
    for (const auto& st : s.value("storages", Json::array())) {
      where = "storages[" + std::to_string(i++) + "]";
      Storage sto;
      sto.name = getStr(st, "name");
      if (sto.name.empty()) throw std::runtime_error("'name' is missing");
      sto.type = getStr(st, "type", "dir");
      sto.content = getStr(st, "content", "images,rootdir");
      if (st.contains("shared") && !st["shared"].is_null()) sto.shared = getBool(st, "shared", false);
      for (const auto& nn : st.value("nodes", Json::array())) {
        if (!c->findNode(nn.get<std::string>()))
          throw std::runtime_error("node '" + nn.get<std::string>() + "' is not defined");
        sto.nodes.push_back(nn.get<std::string>());
      }
      sto.maxdisk = getInt(st, "maxdisk", 1LL << 40);
      sto.disk = getInt(st, "disk", sto.maxdisk / 5);
      for (auto it = st.begin(); it != st.end(); ++it) {
        static constexpr std::string_view own[] = {"name", "type", "content", "shared", "nodes", "maxdisk", "disk"};
        if (std::find(std::begin(own), std::end(own), it.key()) == std::end(own)) sto.extra[it.key()] = it.value();
      }
      c->storages_.push_back(std::move(sto));
    }
    std::string storageText;
    for (const auto& sto : c->storages_) storageText += sto.type + ": " + sto.name + "\n\tcontent " + sto.content + "\n";
    c->storageDigest_ = sha1Hex(storageText);

    i = 0;
    for (const auto& gj : s.value("guests", Json::array())) {
      where = "guests[" + std::to_string(i++) + "]";
      Guest g;
      g.vmid = getInt(gj, "vmid", 0);
      if (g.vmid < 100 || g.vmid > 999999999) throw std::runtime_error("'vmid' must lie between 100 and 999999999");
      if (c->guests_.count(g.vmid)) throw std::runtime_error("vmid " + std::to_string(g.vmid) + " is defined twice");
      g.node = getStr(gj, "node");
      if (!c->findNode(g.node)) throw std::runtime_error("node '" + g.node + "' is not defined");
      g.type = getStr(gj, "type", "qemu");
      if (g.type != "qemu" && g.type != "lxc") throw std::runtime_error("'type' must be qemu or lxc");
      g.status = getStr(gj, "status", "stopped");
      g.pool = getStr(gj, "pool");
      g.maxmem = optInt(gj, "maxmem");
      g.maxdisk = optInt(gj, "maxdisk");
      g.maxcpu = optInt(gj, "maxcpu");
      g.statsFrom = getBool(gj, "stats", true) ? 0 : kNever;
      g.bootTime = now - getInt(gj, "uptime", 86400 + g.vmid * 37 % 500000);
      if (auto cfg = gj.find("config"); cfg != gj.end()) {
        if (!cfg->is_object()) throw std::runtime_error("'config' must be an object");
        for (auto it = cfg->begin(); it != cfg->end(); ++it) {
          if (it.key() == "digest") continue;
          if (auto raw = scenarioRaw(it.value())) g.config.push_back({it.key(), *raw});
        }
      }
      std::string nameKey = g.type == "lxc" ? "hostname" : "name";
      if (gj.contains("name") && !g.Find(nameKey)) g.Set(nameKey, jsonQuote(getStr(gj, "name")));
      if (getBool(gj, "template", false) && !g.Find("template")) g.Set("template", "1");
      if (getBool(gj, "backed_up", true) == false) c->notBackedUp_.push_back(g.vmid);
      c->refreshDigest(g);
      c->guests_.emplace(g.vmid, std::move(g));
    }

    i = 0;
    for (const auto& tj : s.value("tasks", Json::array())) {
      where = "tasks[" + std::to_string(i++) + "]";
      Task t;
      t.seq = ++c->taskSeq_;
      std::string upid = getStr(tj, "upid");
      // Fields that a given UPID carries serve as defaults.
      std::vector<std::string> parts;
      if (!upid.empty()) {
        std::string_view u = upid;
        while (!u.empty()) {
          size_t colon = u.find(':');
          parts.emplace_back(u.substr(0, colon));
          if (colon == std::string_view::npos) break;
          u.remove_prefix(colon + 1);
        }
        if (parts.size() < 8 || parts[0] != "UPID") throw std::runtime_error("'upid' is not a UPID");
      }
      auto part = [&](size_t k) { return parts.empty() ? std::string() : parts[k]; };
      auto hexPart = [&](size_t k) -> int64_t {
        return parts.empty() ? 0 : static_cast<int64_t>(std::stoull(parts[k], nullptr, 16));
      };
      t.node = getStr(tj, "node", part(1));
      t.type = getStr(tj, "type", part(5));
      if (t.node.empty() || t.type.empty()) throw std::runtime_error("'node' and 'type' are required");
      t.id = tj.contains("id") && tj["id"].is_number() ? tj["id"].dump() : getStr(tj, "id", part(6));
      t.user = getStr(tj, "user", parts.empty() ? c->settings_.user : part(7));
      t.endtime = optInt(tj, "endtime");
      t.starttime = getInt(tj, "starttime", parts.empty() ? (t.endtime ? *t.endtime - 2 : now) : hexPart(4));
      t.pid = getInt(tj, "pid", parts.empty() ? c->nextPid_ += 17 : hexPart(2));
      t.pstart = getInt(tj, "pstart", parts.empty() ? 0 : hexPart(3));
      if (t.endtime) {
        t.status = getStr(tj, "status", "OK");
        c->lastEnd_ = std::max(c->lastEnd_, *t.endtime);
      } else {
        double secs = getDouble(tj, "running_seconds", 0);
        if (secs > 0) t.dueMs = c->nowMs() + static_cast<int64_t>(secs * 1000);
        t.finalStatus = getStr(tj, "status", "OK");
      }
      t.upid = upid;
      c->tasks_.push_back(std::move(t));
    }
    for (auto& t : c->tasks_) {
      if (t.pstart == 0) {
        const Node* n = c->findNode(t.node);
        int64_t boot = n ? n->bootTime : now - 1209600;
        t.pstart = (t.starttime - boot) * 100 + t.pid % 100;
        // Tasks from before the node's last boot ran under an earlier boot.
        if (t.pstart <= 0) t.pstart = 1000 + static_cast<int64_t>(mix(t.seq) % 400000000);
      }
      if (t.upid.empty()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, ":%08llX:%08llX:%08llX:", static_cast<unsigned long long>(t.pid),
                      static_cast<unsigned long long>(t.pstart), static_cast<unsigned long long>(t.starttime));
        t.upid = "UPID:" + t.node + buf + t.type + ":" + t.id + ":" + t.user + ":";
      }
    }
    std::set<std::string> taskNodes;
    for (const auto& t : c->tasks_) taskNodes.insert(t.node);
    for (const auto& n : taskNodes) c->prune(n);

    where = "options";
    if (auto it = s.find("options"); it != s.end() && !it->is_null()) {
      if (!it->is_object()) throw std::runtime_error("must be an object");
      c->options_ = *it;
    }

    i = 0;
    for (const auto& rj : s.value("replication", Json::array())) {
      where = "replication[" + std::to_string(i++) + "]";
      Json job = rj;
      std::string id = getStr(job, "id");
      size_t dash = id.find('-');
      if (dash == std::string::npos) throw std::runtime_error("'id' must look like 100-0");
      if (!job.contains("guest")) job["guest"] = std::stoll(id.substr(0, dash));
      if (!job.contains("jobnum")) job["jobnum"] = std::stoll(id.substr(dash + 1));
      if (!job.contains("type")) job["type"] = "local";
      if (!job.contains("target")) throw std::runtime_error("'target' is missing");
      c->replication_.push_back(std::move(job));
    }

    where = "not_backed_up";
    for (const auto& v : s.value("not_backed_up", Json::array())) {
      if (!v.is_number_integer()) throw std::runtime_error("entries must be guest numbers");
      int64_t vmid = v.get<int64_t>();
      if (std::find(c->notBackedUp_.begin(), c->notBackedUp_.end(), vmid) == c->notBackedUp_.end())
        c->notBackedUp_.push_back(vmid);
    }

    if (auto it = s.find("zfs"); it != s.end() && !it->is_null()) {
      for (auto nit = it->begin(); nit != it->end(); ++nit) {
        where = "zfs." + nit.key();
        if (!c->findNode(nit.key())) throw std::runtime_error("node is not defined");
        for (const auto& pj : nit.value()) {
          Json pool = pj;
          std::string name = getStr(pool, "name");
          if (name.empty()) throw std::runtime_error("pool without 'name'");
          if (!pool.contains("health")) pool["health"] = "ONLINE";
          if (!pool.contains("size")) pool["size"] = 1000204886016LL;
          if (!pool.contains("alloc")) pool["alloc"] = pool["size"].get<int64_t>() / 4;
          if (!pool.contains("free")) pool["free"] = pool["size"].get<int64_t>() - pool["alloc"].get<int64_t>();
          if (!pool.contains("frag")) pool["frag"] = 3;
          if (!pool.contains("dedup")) pool["dedup"] = 1;
          if (!pool.contains("detail")) {
            std::string state = pool["health"].get<std::string>();
            Json disk = {{"name", "/dev/disk/by-id/ata-SIMULATED_" + name + "-part3"}, {"state", state},
                         {"read", 0}, {"write", 0}, {"cksum", 0}, {"msg", ""}, {"leaf", 1}};
            Json root = {{"name", name}, {"state", state}, {"read", 0}, {"write", 0}, {"cksum", 0},
                         {"msg", ""}, {"leaf", 0}, {"children", Json::array({disk})}};
            pool["detail"] = {{"name", name}, {"state", state}, {"scan", "scrub repaired 0B in 00:01:12 with 0 errors on Sun Sep 14 00:25:13 2025"},
                              {"errors", "No known data errors"}, {"leaf", 0}, {"children", Json::array({root})}};
          }
          c->zfs_[nit.key()].push_back(std::move(pool));
        }
      }
    }

    i = 0;
    for (const auto& uj : s.value("units", Json::array())) {
      where = "units[" + std::to_string(i++) + "]";
      Unit u;
      u.name = getStr(uj, "name");
      if (u.name.empty()) throw std::runtime_error("'name' is missing");
      u.loadState = getStr(uj, "load_state", "loaded");
      u.activeState = getStr(uj, "active_state", "active");
      u.subState = getStr(uj, "sub_state", u.activeState == "active" ? "running" : u.activeState == "failed" ? "failed" : "dead");
      u.activeEnter = getInt(uj, "active_enter_timestamp", u.activeState == "active" ? now - 86400 : 0);
      u.restartError = getStr(uj, "restart_error");
      c->units_.push_back(std::move(u));
    }
  } catch (const std::exception& e) {
    return std::unexpected(where + ": " + e.what());
  }
  return c;
}

// ---------------------------------------------------------------------------
// Helpers

Node* Cluster::findNode(std::string_view name) {
  for (auto& n : nodes_)
    if (n.name == name) return &n;
  return nullptr;
}

Guest* Cluster::findGuest(int64_t vmid) {
  auto it = guests_.find(vmid);
  return it == guests_.end() ? nullptr : &it->second;
}

Storage* Cluster::findStorage(std::string_view name) {
  for (auto& s : storages_)
    if (s.name == name) return &s;
  return nullptr;
}

int64_t Cluster::nextFreeVmid() const {
  int64_t id = 100;
  for (const auto& [vmid, g] : guests_) {
    if (vmid > id) break;
    if (vmid == id) ++id;
  }
  return id;
}

void Cluster::refreshDigest(Guest& g) {
  std::string text;
  for (const auto& e : g.config) {
    text += e.key;
    text += ": ";
    text += rawToText(e.raw);
    text += '\n';
  }
  g.digest = sha1Hex(text);
}

int64_t Cluster::guestMaxmem(const Guest& g) const {
  if (g.maxmem) return *g.maxmem;
  std::string m = g.Text("memory");
  if (m.rfind("current=", 0) == 0) m = m.substr(8);
  int64_t mib = 0;
  for (char ch : m) {
    if (ch < '0' || ch > '9') break;
    mib = mib * 10 + (ch - '0');
  }
  if (mib == 0) mib = 512;
  return mib * 1024 * 1024;
}

int64_t Cluster::guestMaxdisk(const Guest& g) const {
  if (g.maxdisk) return *g.maxdisk;
  auto sizeOf = [](const std::string& line) -> int64_t {
    size_t p = line.find("size=");
    return p == std::string::npos ? 0 : ParseSize(std::string_view(line).substr(p + 5));
  };
  if (g.type == "lxc") return sizeOf(g.Text("rootfs"));
  for (const char* k : {"scsi0", "virtio0", "sata0", "ide0"}) {
    std::string line = g.Text(k);
    if (!line.empty() && !isCdrom(line)) return sizeOf(line);
  }
  return 0;
}

int64_t Cluster::guestMaxcpu(const Guest& g) const {
  if (g.maxcpu) return *g.maxcpu;
  auto num = [&](const char* k, int64_t def) {
    std::string v = g.Text(k);
    return v.empty() ? def : std::max<int64_t>(1, std::atoll(v.c_str()));
  };
  if (g.type == "lxc") {
    std::string cores = g.Text("cores");
    if (!cores.empty()) return std::max<int64_t>(1, std::atoll(cores.c_str()));
    for (const auto& n : nodes_)
      if (n.name == g.node) return n.maxcpu;
    return 1;
  }
  return num("cores", 1) * num("sockets", 1);
}

// ---------------------------------------------------------------------------
// Tasks

Task& Cluster::startTask(std::string node, std::string type, std::string id, std::string user) {
  Task t;
  t.seq = ++taskSeq_;
  t.node = std::move(node);
  t.type = std::move(type);
  t.id = std::move(id);
  t.user = user.empty() ? settings_.user : std::move(user);
  t.starttime = now();
  nextPid_ += 1 + static_cast<int64_t>(mix(t.seq) % 97);
  t.pid = nextPid_;
  const Node* n = findNode(t.node);
  int64_t boot = n ? n->bootTime : t.starttime - 1209600;
  t.pstart = (t.starttime - boot) * 100 + t.pid % 100;
  char buf[64];
  std::snprintf(buf, sizeof buf, ":%08llX:%08llX:%08llX:", static_cast<unsigned long long>(t.pid),
                static_cast<unsigned long long>(t.pstart), static_cast<unsigned long long>(t.starttime));
  t.upid = "UPID:" + t.node + buf + t.type + ":" + t.id + ":" + t.user + ":";
  tasks_.push_back(std::move(t));
  return tasks_.back();
}

void Cluster::finishTask(Task& t, std::string status, int64_t atMs) {
  int64_t end = std::max({atMs / 1000, lastEnd_ + 1, t.starttime});
  t.endtime = end;
  t.status = status.empty() ? "OK" : std::move(status);
  t.dueMs = 0;
  lastEnd_ = end;
  runCompletion(t);
  std::string node = t.node;
  prune(node);  // may remove t
}

void Cluster::runCompletion(const Task& t) {
  Guest* g = findGuest(t.guest);
  if (!g || t.completion == Completion::None) return;
  bool ok = t.status == "OK";
  if (t.completion == Completion::Unlock) {
    if (!ok) {
      guests_.erase(t.guest);
      return;
    }
    g->Erase("lock");
    g->statsFrom = std::min(g->statsFrom, *t.endtime + settings_.statsDelaySeconds);
    refreshDigest(*g);
  } else if (t.completion == Completion::Destroy) {
    if (!ok) {
      g->Erase("lock");
      refreshDigest(*g);
      return;
    }
    guests_.erase(t.guest);
    std::erase(notBackedUp_, t.guest);
    std::erase_if(replication_, [&](const Json& j) { return j.value("guest", int64_t{0}) == t.guest; });
  }
}

void Cluster::prune(const std::string& node) {
  std::vector<const Task*> done;
  for (const auto& t : tasks_)
    if (t.node == node && !t.Running()) done.push_back(&t);
  if (done.size() <= settings_.taskRetention) return;
  std::sort(done.begin(), done.end(), [](const Task* a, const Task* b) {
    return *a->endtime != *b->endtime ? *a->endtime < *b->endtime : a->seq < b->seq;
  });
  std::set<uint64_t> drop;
  for (size_t i = 0; i < done.size() - settings_.taskRetention; ++i) drop.insert(done[i]->seq);
  std::erase_if(tasks_, [&](const Task& t) { return drop.count(t.seq) > 0; });
}

void Cluster::Advance() {
  int64_t nowMs = this->nowMs();
  for (;;) {
    Task* next = nullptr;
    for (auto& t : tasks_)
      if (t.Running() && t.dueMs > 0 && t.dueMs <= nowMs &&
          (!next || t.dueMs < next->dueMs || (t.dueMs == next->dueMs && t.seq < next->seq)))
        next = &t;
    if (!next) return;
    finishTask(*next, next->finalStatus, next->dueMs);
  }
}

void Cluster::writeTask(std::string& out, const Task& t) const {
  ObjectWriter w(Seed(t.upid));
  w.Str("upid", t.upid).Str("node", t.node).Int("pid", t.pid).Int("pstart", t.pstart)
      .Int("starttime", t.starttime).Str("type", t.type).Str("id", t.id);
  if (size_t bang = t.user.find('!'); bang != std::string::npos) {
    w.Str("user", t.user.substr(0, bang)).Str("tokenid", t.user.substr(bang + 1));
  } else {
    w.Str("user", t.user);
  }
  if (t.endtime) {
    w.Int("endtime", *t.endtime).Str("status", t.status).Str("saved", "1");
  } else {
    w.Str("saved", "0");
  }
  w.WriteTo(out);
}

Json Cluster::taskJson(const Task& t) const {
  std::string text;
  writeTask(text, t);
  return Json::parse(text);
}

// The task list groups tasks by node (nodes in no particular order), newest first.
Reply Cluster::getTasks() const {
  std::vector<const Task*> list;
  list.reserve(tasks_.size());
  for (const auto& t : tasks_) list.push_back(&t);
  std::sort(list.begin(), list.end(), [](const Task* a, const Task* b) {
    uint64_t ra = Seed(a->node), rb = Seed(b->node);
    if (a->node != b->node) return ra != rb ? ra < rb : a->node < b->node;
    if (a->starttime != b->starttime) return a->starttime > b->starttime;
    return a->seq > b->seq;
  });
  Reply r;
  r.data.clear();
  r.data.reserve(list.size() * 220 + 2);
  r.data.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) r.data.push_back(',');
    writeTask(r.data, *list[i]);
  }
  r.data.push_back(']');
  return r;
}

// ---------------------------------------------------------------------------
// Resources, nodes, storages

void Cluster::writeGuestRow(std::string& out, const Guest& g) const {
  ObjectWriter w(Seed(g.vmid));
  std::string id = g.type + "/" + std::to_string(g.vmid);
  w.Str("id", id).Int("vmid", g.vmid).Str("node", g.node).Str("type", g.type);
  if (std::string tags = g.Text("tags"); !tags.empty()) w.Str("tags", tags);
  if (std::string lock = g.Lock(); !lock.empty()) w.Str("lock", lock);
  if (!g.pool.empty()) w.Str("pool", g.pool);
  int64_t t = now();
  if (t < g.statsFrom) {
    // No statistics yet: the daemon knows only what the guest list holds.
    w.Str("status", "unknown");
    w.WriteTo(out);
    return;
  }
  bool running = g.status == "running";
  int64_t maxmem = guestMaxmem(g);
  uint64_t h = Seed(g.vmid);
  int64_t uptime = running ? std::max<int64_t>(1, t - g.bootTime) : 0;
  w.Str("name", g.Name()).Str("status", g.status).Int("template", g.Template() ? 1 : 0)
      .Int("maxmem", maxmem).Int("maxdisk", guestMaxdisk(g)).Int("maxcpu", guestMaxcpu(g))
      .Int("uptime", uptime);
  if (running) {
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
  ObjectWriter w(Seed(n.name) + (forResources ? 1 : 2));
  w.Str("id", "node/" + n.name).Str("node", n.name).Str("type", "node").Str("status", n.status);
  if (forResources) w.Int("cgroup-mode", 2);
  else w.Str("ssl_fingerprint", fingerprint(n.name));
  if (n.Online()) {
    w.Str("level", "").Double("cpu", n.cpu).Int("maxcpu", n.maxcpu).Int("disk", n.disk)
        .Int("maxdisk", n.maxdisk).Int("uptime", std::max<int64_t>(1, now() - n.bootTime));
    if (n.mem) w.Int("mem", *n.mem);
    if (n.maxmem) w.Int("maxmem", *n.maxmem);
  }
  w.WriteTo(out);
}

Reply Cluster::getResources(const Params& params) const {
  if (auto bad = checkParams(params, {"type"})) return *bad;
  std::string type;
  for (const auto& [k, v] : params)
    if (k == "type") type = v;
  if (!type.empty() && type != "vm" && type != "storage" && type != "node" && type != "sdn")
    return paramError({{"type", "value '" + type + "' does not have a value in the enumeration 'vm, storage, node, sdn'"}});
  Reply r;
  r.data = "[";
  bool first = true;
  auto sep = [&] {
    if (!first) r.data.push_back(',');
    first = false;
  };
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
        if (!s.nodes.empty() && std::find(s.nodes.begin(), s.nodes.end(), n.name) == s.nodes.end()) continue;
        sep();
        ObjectWriter w(Seed(s.name + "/" + n.name));
        w.Str("id", "storage/" + n.name + "/" + s.name).Str("storage", s.name).Str("node", n.name)
            .Str("type", "storage").Str("plugintype", s.type).Str("content", s.content)
            .Int("shared", s.Shared() ? 1 : 0);
        if (n.Online()) w.Str("status", "available").Int("disk", s.disk).Int("maxdisk", s.maxdisk);
        else w.Str("status", "unknown");
        w.WriteTo(r.data);
      }
    }
  }
  if (type.empty() || type == "sdn") {
    for (const auto& n : nodes_) {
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
  Reply r;
  r.data = "[";
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (i) r.data.push_back(',');
    writeNodeRow(r.data, nodes_[i], false);
  }
  r.data.push_back(']');
  return r;
}

Reply Cluster::getStorage() const {
  Reply r;
  r.data = "[";
  for (size_t i = 0; i < storages_.size(); ++i) {
    const auto& s = storages_[i];
    if (i) r.data.push_back(',');
    ObjectWriter w(Seed("storage:" + s.name));
    w.Str("storage", s.name).Str("type", s.type).Str("content", s.content).Str("digest", storageDigest_);
    if (s.shared) w.Int("shared", *s.shared ? 1 : 0);
    if (!s.nodes.empty()) {
      std::string list;
      for (const auto& n : s.nodes) list += (list.empty() ? "" : ",") + n;
      w.Str("nodes", list);
    }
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
    w.WriteTo(r.data);
  }
  r.data.push_back(']');
  return r;
}

Reply Cluster::getNotBackedUp() const {
  Reply r;
  r.data = "[";
  bool first = true;
  for (int64_t vmid : notBackedUp_) {
    auto it = guests_.find(vmid);
    if (it == guests_.end()) continue;
    if (!first) r.data.push_back(',');
    first = false;
    ObjectWriter w(Seed(vmid) + 3);
    w.Int("vmid", vmid).Str("type", it->second.type);
    std::string name = it->second.Text(it->second.type == "lxc" ? "hostname" : "name");
    if (!name.empty()) w.Str("name", name);
    w.WriteTo(r.data);
  }
  r.data.push_back(']');
  return r;
}

Reply Cluster::getReplication() const {
  Reply r;
  r.data = "[";
  for (size_t i = 0; i < replication_.size(); ++i) {
    if (i) r.data.push_back(',');
    AppendJson(r.data, replication_[i], Seed(replication_[i].value("id", std::string())));
  }
  r.data.push_back(']');
  return r;
}

Reply Cluster::getGuestList(const Node& node, std::string_view kind) const {
  Reply r;
  r.data = "[";
  bool first = true;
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
  for (const auto& e : g.config) w.Raw(e.key, e.raw);
  w.Str("digest", g.digest);
  Reply r;
  r.data.clear();
  w.WriteTo(r.data);
  return r;
}

Reply Cluster::putConfig(Guest& g, const Params& params, bool async) {
  std::vector<std::pair<std::string, std::string>> errors;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> deletes;
  std::string digest;
  bool skiplock = false;
  for (const auto& [k, v] : params) {
    if (k == "digest") { digest = v; continue; }
    if (k == "skiplock") { skiplock = v == "1"; continue; }
    if (k == "revert" || (k == "background_delay" && async)) continue;
    if (k == "delete") {
      std::string item;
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
    const ConfigEntry* existing = g.Find(k);
    bool numeric = *type == KeyType::Integer || *type == KeyType::Boolean;
    if (*type == KeyType::Memory) numeric = versionNumber(settings_.version) < 801;
    if (existing) numeric = !existing->raw.empty() && existing->raw.front() != '"';
    if (numeric && !(*type == KeyType::Integer || *type == KeyType::Boolean || *type == KeyType::Decimal ||
                     (*type == KeyType::Memory && norm->find('=') == std::string::npos)))
      numeric = false;
    fields.emplace_back(k, numeric ? *norm : jsonQuote(*norm));
  }
  for (const auto& d : deletes) {
    if (std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == d; }))
      errors.emplace_back("delete", "you can't use '-" + d + "' and -delete " + d + "' at the same time");
    else if (!ConfigKeyType(g.type, d))
      errors.emplace_back("delete", "invalid configuration option '" + d + "'");
  }
  if (!errors.empty()) return paramError(std::move(errors));
  if (fields.empty() && deletes.empty()) return error(500, "no options specified");
  if (!digest.empty() && digest != g.digest)
    return error(500, "detected modified configuration - file changed by another user? Try again.");
  if (std::string lock = g.Lock(); !lock.empty() && !skiplock)
    return error(500, guestWord(g.type) + " is locked (" + lock + ")");

  for (auto& [k, raw] : fields) g.Set(k, std::move(raw));
  for (const auto& d : deletes) g.Erase(d);
  refreshDigest(g);

  Reply r;
  if (async) {
    Task& t = startTask(g.node, "qmconfig", std::to_string(g.vmid), settings_.user);
    std::string upid = t.upid;
    finishTask(t, "OK", nowMs());
    r.data = jsonQuote(upid);
  }
  return r;
}

// ---------------------------------------------------------------------------
// ZFS

Reply Cluster::getZfsList(const Node& node) const {
  Reply r;
  r.data = "[";
  auto it = zfs_.find(node.name);
  if (it != zfs_.end()) {
    for (size_t i = 0; i < it->second.size(); ++i) {
      if (i) r.data.push_back(',');
      Json row = it->second[i];
      row.erase("detail");
      AppendJson(r.data, row, Seed(node.name + "/" + row.value("name", std::string())));
    }
  }
  r.data.push_back(']');
  return r;
}

Reply Cluster::getZfsPool(const Node& node, std::string_view pool) const {
  auto it = zfs_.find(node.name);
  if (it != zfs_.end()) {
    for (const auto& p : it->second) {
      if (p.value("name", std::string()) != pool) continue;
      Json detail = p["detail"];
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

Reply Cluster::Handle(std::string_view method, std::string_view path, const Params& params) {
  auto seg = splitPath(path);
  auto notImplemented = [&] {
    std::string p = "/";
    for (size_t i = 0; i < seg.size(); ++i) p += (i ? "/" : "") + std::string(seg[i]);
    return error(501, "Method '" + std::string(method) + " " + p + "' not implemented");
  };
  size_t n = seg.size();
  bool get = method == "GET";

  if (get && n == 0) {
    Reply r;
    r.data = R"([{"subdir":"version"},{"subdir":"cluster"},{"subdir":"nodes"},{"subdir":"storage"},{"subdir":"access"},{"subdir":"pools"}])";
    return r;
  }
  if (get && n == 1 && seg[0] == "version") {
    Reply r;
    std::string release = settings_.version.substr(0, settings_.version.rfind('.'));
    ObjectWriter w(17);
    w.Str("version", settings_.version).Str("release", release).Str("repoid", "b0f7ba5a8c1d7e0f");
    r.data.clear();
    w.WriteTo(r.data);
    return r;
  }
  if (get && n == 2 && seg[0] == "cluster" && seg[1] == "tasks") {
    if (auto bad = checkParams(params, {})) return *bad;
    return getTasks();
  }
  if (get && n == 2 && seg[0] == "cluster" && seg[1] == "resources") return getResources(params);
  if (get && n == 3 && seg[0] == "cluster" && seg[1] == "backup-info" && seg[2] == "not-backed-up") {
    if (auto bad = checkParams(params, {})) return *bad;
    return getNotBackedUp();
  }
  if (get && n == 2 && seg[0] == "cluster" && seg[1] == "options") {
    if (auto bad = checkParams(params, {})) return *bad;
    Reply r;
    r.data.clear();
    AppendJson(r.data, options_, 23);
    return r;
  }
  if (get && n == 2 && seg[0] == "cluster" && seg[1] == "replication") {
    if (auto bad = checkParams(params, {})) return *bad;
    return getReplication();
  }
  if (get && n == 1 && seg[0] == "storage") {
    if (auto bad = checkParams(params, {"type"})) return *bad;
    return getStorage();
  }
  if (get && n == 1 && seg[0] == "nodes") {
    if (auto bad = checkParams(params, {})) return *bad;
    return getNodes();
  }
  if (n < 3 || seg[0] != "nodes") return notImplemented();

  // Everything below /nodes/{node}: find the handler first, then reach the node.
  enum class Route { None, GuestList, Config, ZfsList, ZfsPool } route = Route::None;
  std::string_view kind;
  if ((seg[2] == "qemu" || seg[2] == "lxc") && n == 3 && get) route = Route::GuestList;
  else if ((seg[2] == "qemu" || seg[2] == "lxc") && n == 5 && seg[4] == "config" &&
           (get || method == "PUT" || (method == "POST" && seg[2] == "qemu")))
    route = Route::Config;
  else if (n == 4 && seg[2] == "disks" && seg[3] == "zfs" && get) route = Route::ZfsList;
  else if (n == 5 && seg[2] == "disks" && seg[3] == "zfs" && get) route = Route::ZfsPool;
  if (route == Route::None) return notImplemented();
  kind = seg[2];

  int64_t vmid = 0;
  if (route == Route::Config) {
    if (auto bad = parseVmid(seg[3], vmid)) return *bad;
    if (get) {
      if (auto bad = checkParams(params, {"current", "snapshot"})) return *bad;
    }
  } else if (route == Route::GuestList) {
    if (auto bad = checkParams(params, {"full"})) return *bad;
  } else {
    if (auto bad = checkParams(params, {})) return *bad;
  }

  std::string nodeName(seg[1]);
  Node* node = findNode(nodeName);
  if (!node)
    return error(500, "hostname lookup '" + nodeName + "' failed - failed to get address info for: " +
                          nodeName + ": Name or service not known");
  if (!node->Online()) return error(595, "No route to host");

  switch (route) {
    case Route::GuestList: return getGuestList(*node, kind);
    case Route::ZfsList: return getZfsList(*node);
    case Route::ZfsPool: return getZfsPool(*node, seg[4]);
    case Route::Config: {
      Guest* g = findGuest(vmid);
      if (!g || g->node != nodeName || g->type != kind)
        return error(500, "Configuration file '" + confPath(nodeName, kind, vmid) + "' does not exist");
      if (get) return getConfig(*g);
      return putConfig(*g, params, method == "POST");
    }
    case Route::None: break;
  }
  return notImplemented();
}

// ---------------------------------------------------------------------------
// Control operations

namespace {

ControlError ctlError(int status, std::string message) { return ControlError{status, std::move(message)}; }

int64_t dueFrom(const Json& req, int64_t nowMs) {
  double secs = getDouble(req, "running_seconds", 0);
  return secs > 0 ? nowMs + static_cast<int64_t>(secs * 1000) : 0;
}

}  // namespace

ControlResult Cluster::Clone(const Json& req) {
  try {
    int64_t src = getInt(req, "vmid", 0);
    Guest* s = findGuest(src);
    if (!s) return std::unexpected(ctlError(404, "guest " + std::to_string(src) + " does not exist"));
    if (std::string lock = s->Lock(); !lock.empty())
      return std::unexpected(ctlError(409, guestWord(s->type) + " is locked (" + lock + ")"));
    int64_t newid = getInt(req, "newid", nextFreeVmid());
    if (newid < 100 || newid > 999999999) return std::unexpected(ctlError(400, "newid must lie between 100 and 999999999"));
    if (findGuest(newid))
      return std::unexpected(ctlError(409, "unable to create " + guestWord(s->type) + " " + std::to_string(newid) +
                                               ": config file already exists"));
    std::string target = getStr(req, "target", s->node);
    Node* tn = findNode(target);
    if (!tn) return std::unexpected(ctlError(400, "no such cluster node '" + target + "'"));
    if (!tn->Online()) return std::unexpected(ctlError(400, "target node '" + target + "' is not online"));
    bool full = getBool(req, "full", !s->Template());
    if (!full && !s->Template())
      return std::unexpected(ctlError(400, "linked clones are only possible from templates"));
    std::string storage = getStr(req, "storage");
    if (!storage.empty() && !findStorage(storage))
      return std::unexpected(ctlError(400, "storage '" + storage + "' does not exist"));

    Guest g;
    g.vmid = newid;
    g.node = target;
    g.type = s->type;
    g.status = "stopped";
    g.statsFrom = kNever;
    g.bootTime = now();
    g.pool = getStr(req, "pool");
    uint64_t salt = Seed(newid) ^ (++macCounter_);
    int nic = 0;
    for (const auto& e : s->config) {
      const std::string& k = e.key;
      if (k == "template" || k == "lock" || k == "parent" || k.rfind("unused", 0) == 0) continue;
      std::string text = rawToText(e.raw);
      bool isText = !e.raw.empty() && e.raw.front() == '"';
      if (IsVolumeKey(g.type, k) && !(isCdrom(text) && text.find("cloudinit") == std::string::npos) &&
          text.rfind("none", 0) != 0) {
        g.config.push_back({k, jsonQuote(cloneVolume(text, g.type, newid, full, storage))});
      } else if (k.rfind("net", 0) == 0 && isText) {
        std::string mac = makeMac(salt + static_cast<uint64_t>(nic++));
        if (g.type == "lxc") {
          size_t p = text.find("hwaddr=");
          if (p != std::string::npos) text.replace(p + 7, 17, mac);
        } else {
          size_t eq = text.find('='), comma = text.find(',');
          if (eq != std::string::npos && (comma == std::string::npos || eq < comma))
            text.replace(eq + 1, (comma == std::string::npos ? text.size() : comma) - eq - 1, mac);
        }
        g.config.push_back({k, jsonQuote(text)});
      } else if (k == "vmgenid") {
        g.config.push_back({k, jsonQuote(makeUuid(salt + 101))});
      } else if (k == "smbios1") {
        size_t p = text.find("uuid=");
        if (p != std::string::npos) text.replace(p + 5, 36, makeUuid(salt + 202));
        g.config.push_back({k, jsonQuote(text)});
      } else {
        g.config.push_back(e);
      }
    }
    if (g.type == "qemu") {
      std::string name = getStr(req, "name");
      if (name.empty()) name = "Copy-of-VM-" + (s->Text("name").empty() ? std::to_string(src) : s->Text("name"));
      g.Set("name", jsonQuote(name));
    } else if (std::string name = getStr(req, "name"); !name.empty()) {
      g.Set("hostname", jsonQuote(name));
    }
    g.Set("lock", jsonQuote("clone"));
    refreshDigest(g);

    std::string srcNode = s->node;
    std::string type = s->type == "lxc" ? "vzclone" : "qmclone";
    guests_.emplace(newid, std::move(g));
    if (!getBool(req, "backed_up", false)) notBackedUp_.push_back(newid);

    Task& t = startTask(srcNode, type, std::to_string(src), getStr(req, "user"));
    t.completion = Completion::Unlock;
    t.guest = newid;
    t.finalStatus = getStr(req, "status", "OK");
    t.dueMs = dueFrom(req, nowMs());
    std::string upid = t.upid;
    if (t.dueMs == 0 && !getBool(req, "running", false)) finishTask(t, t.finalStatus, nowMs());
    Json out = {{"upid", upid}, {"vmid", newid}, {"node", target}};
    for (const auto& task : tasks_)
      if (task.upid == upid) out["task"] = taskJson(task);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(ctlError(400, e.what()));
  }
}

ControlResult Cluster::Create(const Json& req, bool restore) {
  try {
    std::string type = getStr(req, "type", "qemu");
    if (type != "qemu" && type != "lxc") return std::unexpected(ctlError(400, "type must be qemu or lxc"));
    std::string nodeName = getStr(req, "node", nodes_.empty() ? "" : nodes_.front().name);
    Node* node = findNode(nodeName);
    if (!node) return std::unexpected(ctlError(400, "no such cluster node '" + nodeName + "'"));
    if (!node->Online()) return std::unexpected(ctlError(400, "node '" + nodeName + "' is not online"));
    int64_t vmid = getInt(req, "vmid", nextFreeVmid());
    if (vmid < 100 || vmid > 999999999) return std::unexpected(ctlError(400, "vmid must lie between 100 and 999999999"));
    if (Guest* old = findGuest(vmid)) {
      if (!(restore && getBool(req, "force", false)))
        return std::unexpected(ctlError(409, "unable to create " + guestWord(type) + " " + std::to_string(vmid) +
                                                 ": config file already exists"));
      if (old->type != type) return std::unexpected(ctlError(409, "guest " + std::to_string(vmid) + " is of another type"));
      guests_.erase(vmid);
    }

    Guest g;
    g.vmid = vmid;
    g.node = nodeName;
    g.type = type;
    g.statsFrom = kNever;
    g.bootTime = now();
    g.pool = getStr(req, "pool");
    std::string id = std::to_string(vmid);
    std::string name = getStr(req, "name");
    uint64_t salt = Seed(vmid) ^ (++macCounter_);
    if (auto cfg = req.find("config"); cfg != req.end() && cfg->is_object()) {
      for (auto it = cfg->begin(); it != cfg->end(); ++it)
        if (it.key() != "digest")
          if (auto raw = scenarioRaw(it.value())) g.config.push_back({it.key(), *raw});
      if (!name.empty()) g.Set(type == "lxc" ? "hostname" : "name", jsonQuote(name));
    } else if (type == "qemu") {
      if (name.empty()) name = "vm" + id;
      g.config = {
          {"boot", jsonQuote("order=scsi0;ide2;net0")},
          {"cores", "2"},
          {"cpu", jsonQuote("x86-64-v2-AES")},
          {"ide2", jsonQuote("none,media=cdrom")},
          {"memory", versionNumber(settings_.version) < 801 ? "2048" : jsonQuote("2048")},
          {"meta", jsonQuote("creation-qemu=8.1.5,ctime=" + std::to_string(now()))},
          {"name", jsonQuote(name)},
          {"net0", jsonQuote("virtio=" + makeMac(salt) + ",bridge=vmbr0,firewall=1")},
          {"numa", "0"},
          {"ostype", jsonQuote("l26")},
          {"scsi0", jsonQuote("local-lvm:vm-" + id + "-disk-0,iothread=1,size=32G")},
          {"scsihw", jsonQuote("virtio-scsi-single")},
          {"smbios1", jsonQuote("uuid=" + makeUuid(salt + 1))},
          {"sockets", "1"},
          {"vmgenid", jsonQuote(makeUuid(salt + 2))},
      };
    } else {
      if (name.empty()) name = "ct" + id;
      g.config = {
          {"arch", jsonQuote("amd64")},
          {"cores", "1"},
          {"features", jsonQuote("nesting=1")},
          {"hostname", jsonQuote(name)},
          {"memory", "512"},
          {"net0", jsonQuote("name=eth0,bridge=vmbr0,firewall=1,hwaddr=" + makeMac(salt) + ",ip=dhcp,type=veth")},
          {"ostype", jsonQuote("debian")},
          {"rootfs", jsonQuote("local-lvm:vm-" + id + "-disk-0,size=8G")},
          {"swap", "512"},
          {"unprivileged", "1"},
      };
    }
    g.Set("lock", jsonQuote("create"));
    refreshDigest(g);
    guests_.emplace(vmid, std::move(g));
    if (!getBool(req, "backed_up", false)) notBackedUp_.push_back(vmid);

    std::string taskType = type == "lxc" ? (restore ? "vzrestore" : "vzcreate") : (restore ? "qmrestore" : "qmcreate");
    Task& t = startTask(nodeName, taskType, id, getStr(req, "user"));
    t.completion = Completion::Unlock;
    t.guest = vmid;
    t.finalStatus = getStr(req, "status", "OK");
    t.dueMs = dueFrom(req, nowMs());
    std::string upid = t.upid;
    if (t.dueMs == 0 && !getBool(req, "running", false)) finishTask(t, t.finalStatus, nowMs());
    Json out = {{"upid", upid}, {"vmid", vmid}, {"node", nodeName}};
    for (const auto& task : tasks_)
      if (task.upid == upid) out["task"] = taskJson(task);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(ctlError(400, e.what()));
  }
}

ControlResult Cluster::Destroy(const Json& req) {
  try {
    int64_t vmid = getInt(req, "vmid", 0);
    Guest* g = findGuest(vmid);
    if (!g) return std::unexpected(ctlError(404, "guest " + std::to_string(vmid) + " does not exist"));
    if (std::string lock = g->Lock(); !lock.empty())
      return std::unexpected(ctlError(409, guestWord(g->type) + " is locked (" + lock + ")"));
    if (g->status == "running" && !getBool(req, "force", false))
      return std::unexpected(ctlError(409, guestWord(g->type) + " " + std::to_string(vmid) + " is running - destroy failed"));
    g->Set("lock", jsonQuote("destroyed"));
    refreshDigest(*g);
    Task& t = startTask(g->node, g->type == "lxc" ? "vzdestroy" : "qmdestroy", std::to_string(vmid), getStr(req, "user"));
    t.completion = Completion::Destroy;
    t.guest = vmid;
    t.finalStatus = getStr(req, "status", "OK");
    t.dueMs = dueFrom(req, nowMs());
    std::string upid = t.upid;
    if (t.dueMs == 0 && !getBool(req, "running", false)) finishTask(t, t.finalStatus, nowMs());
    Json out = {{"upid", upid}, {"vmid", vmid}};
    for (const auto& task : tasks_)
      if (task.upid == upid) out["task"] = taskJson(task);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(ctlError(400, e.what()));
  }
}

ControlResult Cluster::AddTask(const Json& req) {
  try {
    std::string node = getStr(req, "node", nodes_.empty() ? "" : nodes_.front().name);
    std::string type = getStr(req, "type");
    if (node.empty() || type.empty()) return std::unexpected(ctlError(400, "node and type are required"));
    std::string id = req.contains("id") && req["id"].is_number() ? req["id"].dump() : getStr(req, "id");
    Task& t = startTask(node, type, id, getStr(req, "user"));
    t.finalStatus = getStr(req, "status", "OK");
    if (auto st = optInt(req, "starttime")) {
      t.starttime = *st;
      char buf[64];
      std::snprintf(buf, sizeof buf, ":%08llX:%08llX:%08llX:", static_cast<unsigned long long>(t.pid),
                    static_cast<unsigned long long>(t.pstart), static_cast<unsigned long long>(t.starttime));
      t.upid = "UPID:" + t.node + buf + t.type + ":" + t.id + ":" + t.user + ":";
    }
    std::string upid = t.upid;
    if (auto end = optInt(req, "endtime")) {
      // An explicit end time is taken as given, like a task from the scenario.
      t.endtime = *end;
      t.status = t.finalStatus;
      lastEnd_ = std::max(lastEnd_, *end);
      prune(node);
    } else {
      t.dueMs = dueFrom(req, nowMs());
      if (t.dueMs == 0 && !getBool(req, "running", false)) finishTask(t, t.finalStatus, nowMs());
    }
    for (const auto& task : tasks_)
      if (task.upid == upid) return taskJson(task);
    return Json{{"upid", upid}, {"pruned", true}};
  } catch (const std::exception& e) {
    return std::unexpected(ctlError(400, e.what()));
  }
}

ControlResult Cluster::Finish(const Json& req) {
  try {
    bool all = getBool(req, "all", false);
    std::string upid = getStr(req, "upid");
    std::optional<std::string> status;
    if (req.contains("status")) status = getStr(req, "status");
    Json done = Json::array();
    for (;;) {
      Task* t = nullptr;
      for (auto& task : tasks_)
        if (task.Running() && (all || task.upid == upid) && (!t || task.seq < t->seq)) t = &task;
      if (!t) break;
      std::string u = t->upid;
      finishTask(*t, status ? *status : t->finalStatus, nowMs());
      done.push_back(u);
      if (!all) break;
    }
    if (done.empty() && !all) {
      bool known = std::any_of(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.upid == upid; });
      return std::unexpected(ctlError(known ? 409 : 404, known ? "task has already finished" : "no such task"));
    }
    return Json{{"finished", done}};
  } catch (const std::exception& e) {
    return std::unexpected(ctlError(400, e.what()));
  }
}

ControlResult Cluster::UpdateGuest(const Json& req) {
  try {
    int64_t vmid = getInt(req, "vmid", 0);
    Guest* g = findGuest(vmid);
    if (!g) return std::unexpected(ctlError(404, "guest " + std::to_string(vmid) + " does not exist"));
    if (req.contains("node")) {
      std::string node = getStr(req, "node");
      if (!findNode(node)) return std::unexpected(ctlError(400, "no such cluster node '" + node + "'"));
      g->node = node;
    }
    if (req.contains("status")) {
      std::string st = getStr(req, "status");
      if (st == "running" && g->status != "running") g->bootTime = now();
      g->status = st;
    }
    if (req.contains("stats")) g->statsFrom = getBool(req, "stats", true) ? 0 : kNever;
    if (req.contains("maxmem")) g->maxmem = optInt(req, "maxmem");
    if (req.contains("pool")) g->pool = getStr(req, "pool");
    if (auto set = req.find("set"); set != req.end() && set->is_object())
      for (auto it = set->begin(); it != set->end(); ++it) {
        if (auto raw = scenarioRaw(it.value())) g->Set(it.key(), *raw);
        else g->Erase(it.key());
      }
    for (const auto& k : req.value("delete", Json::array())) g->Erase(k.get<std::string>());
    if (req.contains("backed_up")) {
      std::erase(notBackedUp_, vmid);
      if (!getBool(req, "backed_up", true)) notBackedUp_.push_back(vmid);
    }
    refreshDigest(*g);
    Json cfg = Json::object();
    for (const auto& e : g->config) cfg[e.key] = Json::parse(e.raw);
    return Json{{"vmid", vmid}, {"node", g->node}, {"digest", g->digest}, {"config", cfg}};
  } catch (const std::exception& e) {
    return std::unexpected(ctlError(400, e.what()));
  }
}

ControlResult Cluster::CollectStats() {
  int64_t t = now();
  size_t n = 0;
  for (auto& [vmid, g] : guests_)
    if (g.statsFrom > t) {
      g.statsFrom = t;
      ++n;
    }
  return Json{{"collected", n}};
}

Json Cluster::State() const {
  Json out = Json::object();
  Json nodes = Json::array();
  for (const auto& n : nodes_) nodes.push_back({{"name", n.name}, {"status", n.status}});
  out["nodes"] = nodes;
  Json guests = Json::array();
  int64_t t = now();
  for (const auto& [vmid, g] : guests_) {
    Json cfg = Json::object();
    for (const auto& e : g.config) cfg[e.key] = Json::parse(e.raw);
    Json row = {{"vmid", vmid}, {"node", g.node}, {"type", g.type}, {"name", g.Name()},
                {"status", g.status}, {"template", g.Template() ? 1 : 0}, {"lock", g.Lock()},
                {"stats", t >= g.statsFrom}, {"digest", g.digest}, {"config", cfg}};
    if (!g.pool.empty()) row["pool"] = g.pool;
    guests.push_back(std::move(row));
  }
  out["guests"] = guests;
  out["tasks"] = Json::parse(getTasks().data);
  out["last_endtime"] = lastEnd_;
  out["not_backed_up"] = notBackedUp_;
  out["units"] = Units();
  return out;
}

namespace {

Json unitJson(const Unit& u) {
  return Json{{"name", u.name},
              {"load_state", u.loadState},
              {"active_state", u.activeState},
              {"sub_state", u.subState},
              {"active_enter_timestamp", u.activeEnter},
              {"restarts", u.restarts},
              {"restart_error", u.restartError}};
}

}  // namespace

Json Cluster::Units() const {
  Json out = Json::array();
  for (const auto& u : units_) out.push_back(unitJson(u));
  return out;
}

ControlResult Cluster::GetUnit(std::string_view name) const {
  for (const auto& u : units_)
    if (u.name == name) return unitJson(u);
  Unit missing;
  missing.name = std::string(name);
  missing.loadState = "not-found";
  missing.activeState = "inactive";
  missing.subState = "dead";
  return unitJson(missing);
}

ControlResult Cluster::SetUnit(std::string_view name, const Json& req) {
  try {
    Unit* u = nullptr;
    for (auto& x : units_)
      if (x.name == name) u = &x;
    if (!u) {
      units_.push_back(Unit{});
      u = &units_.back();
      u->name = std::string(name);
    }
    if (getBool(req, "crash", false)) {
      u->activeState = "failed";
      u->subState = "failed";
    }
    u->loadState = getStr(req, "load_state", u->loadState);
    if (req.contains("active_state")) {
      u->activeState = getStr(req, "active_state");
      u->subState = u->activeState == "active" ? "running" : u->activeState == "failed" ? "failed" : "dead";
      if (u->activeState == "active" && !req.contains("active_enter_timestamp")) u->activeEnter = now();
    }
    u->subState = getStr(req, "sub_state", u->subState);
    u->activeEnter = getInt(req, "active_enter_timestamp", u->activeEnter);
    u->restartError = getStr(req, "restart_error", u->restartError);
    return unitJson(*u);
  } catch (const std::exception& e) {
    return std::unexpected(ctlError(400, e.what()));
  }
}

ControlResult Cluster::RestartUnit(std::string_view name) {
  for (auto& u : units_) {
    if (u.name != name) continue;
    if (u.loadState != "loaded")
      return std::unexpected(ctlError(404, "Unit " + u.name + " not found."));
    if (!u.restartError.empty()) {
      u.activeState = "failed";
      u.subState = "failed";
      return std::unexpected(ctlError(500, u.restartError));
    }
    u.activeState = "active";
    u.subState = "running";
    u.activeEnter = now();
    ++u.restarts;
    return unitJson(u);
  }
  return std::unexpected(ctlError(404, "Unit " + std::string(name) + " not found."));
}

}  // namespace pvesim
