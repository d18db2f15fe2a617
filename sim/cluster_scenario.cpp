// Loading a cluster from a scenario file.
#include <algorithm>
#include <cstdio>
#include <set>

#include "cluster.h"
#include "cluster_util.h"

namespace pvesim {

using namespace util;

std::expected<std::unique_ptr<Cluster>, std::string> Cluster::FromScenario(const Json& s, Clock clock) {
  std::unique_ptr<Cluster> c(new Cluster());
  c->clock_ = clock ? std::move(clock) : Clock(systemNowMs);
  const int64_t now = c->now();
  std::string where = "scenario";
  try {
    if (!s.is_object()) throw std::runtime_error("must be a JSON object");
    static constexpr std::string_view known[] = {"settings", "nodes", "storages", "guests", "tasks",
                                                 "options", "replication", "backup_jobs", "not_backed_up",
                                                 "zfs", "units", "comment"};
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
      checkNodeStatus(node.status);
      node.maxcpu = getInt(n, "maxcpu", node.maxcpu);
      node.cpu = getDouble(n, "cpu", node.cpu);
      node.maxdisk = getInt(n, "maxdisk", node.maxdisk);
      node.disk = getInt(n, "disk", node.disk);
      node.uptime = getInt(n, "uptime", 1209600 + static_cast<int64_t>(Seed(node.name) % 500000));
      node.bootTime = now - node.uptime;
      // Memory is reported while the node is online, unless the scenario says null.
      auto memIt = n.find("mem"), maxIt = n.find("maxmem");
      if (maxIt == n.end()) node.maxmem = 64LL << 30;
      else node.maxmem = optInt(n, "maxmem");
      if (memIt == n.end()) node.mem = node.maxmem ? *node.maxmem / 4 : 8LL << 30;
      else node.mem = optInt(n, "mem");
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
        if (secs > 0) {
          t.dueMs = c->nowMs() + static_cast<int64_t>(secs * 1000);
          ++c->timedRunning_;
        }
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

    c->options_ = parseOptions(s.value("options", Json()));
    c->replication_ = parseReplication(s.value("replication", Json()));
    if (auto it = s.find("backup_jobs"); it != s.end() && !it->is_null()) c->backupJobs_ = parseBackupJobs(*it);
    for (int64_t vmid : parseNotBackedUp(s.value("not_backed_up", Json())))
      if (std::find(c->notBackedUp_.begin(), c->notBackedUp_.end(), vmid) == c->notBackedUp_.end())
        c->notBackedUp_.push_back(vmid);
    c->zfs_ = parseZfs(s.value("zfs", Json()), [&](std::string_view name) { return c->findNode(name) != nullptr; });

    i = 0;
    for (const auto& uj : s.value("units", Json::array())) {
      where = "units[" + std::to_string(i++) + "]";
      c->units_.push_back(parseUnit(uj, now));
    }
    // Without a units section the node has Proxmox VE's status daemon, the
    // unit a service monitor watches by default.
    if (!s.contains("units")) c->units_.push_back(parseUnit(Json{{"name", "pvestatd.service"}}, now));
  } catch (const ScenarioError& e) {
    return std::unexpected(e.what());
  } catch (const std::exception& e) {
    return std::unexpected(where + ": " + e.what());
  }
  return c;
}

}  // namespace pvesim
