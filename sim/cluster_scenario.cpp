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

}  // namespace pvesim
