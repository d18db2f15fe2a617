// The cluster-wide sections of a scenario: data center options, replication
// and backup jobs, the explicit not-backed-up list and the ZFS pools. They are
// read the same way at start and when the control endpoint replaces them.
#include <algorithm>
#include <set>

#include "cluster.h"
#include "cluster_util.h"
#include "zfs_tree.h"

namespace pvesim {

using namespace util;

// Checks run in a fixed order, so a node mismatch or an exclusion overrides `all`. With none of
// all, vmids or pool set, the job selects no guest. The binary searches rely on the sorted lists
// that vmidList returns.
bool BackupJob::Selects(const Guest& g) const {
  if (!node.empty() && g.node != node) return false;
  if (std::binary_search(exclude.begin(), exclude.end(), g.vmid)) return false;
  if (all) return true;
  if (!vmids.empty()) return std::binary_search(vmids.begin(), vmids.end(), g.vmid);
  return !pool.empty() && g.pool == pool;
}

namespace util {

namespace {

// Runs read() and puts `where` in front of any error it throws.
template <class F>
decltype(auto) at(const std::string& where, F&& read) {
  // A ScenarioError is rethrown unchanged so that the innermost location survives. Any other error
  // is wrapped, for example "backup_jobs[1]: 'id' is missing".
  try {
    return read();
  } catch (const ScenarioError&) {
    throw;
  } catch (const std::exception& e) {
    throw ScenarioError(where + ": " + e.what());
  }
}

// Null yields the caller's `empty`, which is returned by reference and so must outlive the use of
// the result.
const Json& listOf(const Json& section, const Json& empty) {
  if (section.is_null()) return empty;
  if (!section.is_array()) throw std::runtime_error("must be a list");
  return section;
}

void requireObject(const Json& entry) {
  if (!entry.is_object()) throw std::runtime_error("must be an object");
}

// Booleans of Proxmox VE's section configurations are answered as 0 or 1.
void normaliseFlag(Json& j, const char* key) {
  // A null flag removes the key, true or false becomes 1 or 0, and integers other than 0 or 1, or
  // any other type, are refused. For example, "disable": true becomes 1.
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    j.erase(key);
  } else if (it->is_boolean()) {
    *it = it->get<bool>() ? 1 : 0;
  } else if (!it->is_number_integer() || (it->get<int64_t>() != 0 && it->get<int64_t>() != 1)) {
    throw std::runtime_error(std::string("'") + key + "' must be 0 or 1");
  }
}

// The value is dropped. The key is read only for the error getStr may raise.
void requireText(const Json& j, const char* key) { (void)getStr(j, key); }

// A member given as null is left out, as if the scenario had not named it.
Json withoutNulls(const Json& entry) {
  Json out = Json::object();
  for (auto it = entry.begin(); it != entry.end(); ++it)
    if (!it->is_null()) out[it.key()] = it.value();
  return out;
}

// The same range loadGuest enforces.
bool isGuestNumber(int64_t n) { return n >= 100 && n <= 999999999; }

// A guest list as jobs.cfg holds it: "100,101" (also ";" or blanks between)
// or, in a scenario, [100, 101]. Leaves the text in j and returns the numbers, sorted.
std::vector<int64_t> vmidList(Json& j, const char* key) {
  std::vector<int64_t> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  // Any rejected form raises this single message.
  const std::string bad = std::string("'") + key + "' must list guest numbers, such as \"100,101\"";
  // An array is validated element by element and written back as text in its given order, so
  // [101,100,101] is stored as "101,100,101" while [100,101] is returned.
  if (it->is_array()) {
    std::string text;
    for (const auto& v : *it) {
      if (!v.is_number_integer() || !isGuestNumber(v.get<int64_t>())) throw std::runtime_error(bad);
      out.push_back(v.get<int64_t>());
      text += (text.empty() ? "" : ",") + std::to_string(out.back());
    }
    *it = text;
  } else if (it->is_number_integer()) {
    if (!isGuestNumber(it->get<int64_t>())) throw std::runtime_error(bad);
    out.push_back(it->get<int64_t>());
    *it = std::to_string(out.back());
  } else if (it->is_string()) {
    std::string item;
    // The appended comma flushes the last item. Empty items are skipped, so "100,,101" is
    // accepted.
    for (char ch : it->get<std::string>() + ",") {
      if (ch == ',' || ch == ';' || ch == ' ' || ch == '\t') {
        if (item.empty()) continue;
        // More than 9 digits is refused before stoll, so the conversion cannot overflow.
        if (item.size() > 9 || !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            !isGuestNumber(std::stoll(item)))
          throw std::runtime_error(bad);
        out.push_back(std::stoll(item));
        item.clear();
      } else {
        item.push_back(ch);
      }
    }
  } else {
    throw std::runtime_error(bad);
  }
  // Sorting and removing duplicates serve the binary searches in BackupJob::Selects.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Children lists must hold rows (objects), all the way down.
void checkTree(const Json& row, const std::string& path) {
  auto it = row.find("children");
  if (it == row.end()) return;
  // Each error names the full path, such as "detail.children[0].children[2]".
  if (!it->is_array()) throw std::runtime_error("'" + path + ".children' must be a list");
  for (size_t k = 0; k < it->size(); ++k) {
    std::string here = path + ".children[" + std::to_string(k) + "]";
    if (!(*it)[k].is_object()) throw std::runtime_error("'" + here + "' must be an object");
    checkTree((*it)[k], here);
  }
}

// A healthy tree with one disk, for pools that the scenario gives no tree.
Json defaultTree(const std::string& name, const std::string& state) {
  // The single device is named after the pool, and the pool and device both take the pool's health
  // as their state. The scan line is fixed text.
  zfs::Pool p;
  p.name = name;
  p.state = state;
  p.vdevs = {zfs::Device("/dev/disk/by-id/ata-SIMULATED_" + name + "-part3", state)};
  p.scan = "scrub repaired 0B in 00:01:12 with 0 errors on Sun Sep 14 00:25:13 2025";
  return zfs::Status(p);
}

// Works on a copy. Keys other than those checked here pass through untouched.
Json readPool(const Json& pj) {
  requireObject(pj);
  Json pool = pj;
  std::string name = getStr(pool, "name");
  if (name.empty()) throw std::runtime_error("pool without 'name'");
  for (const char* k : {"health", "size", "alloc", "free", "frag", "dedup"})
    if (pool.contains(k) && pool[k].is_null()) pool.erase(k);  // null: the default
  requireText(pool, "health");
  if (!pool.contains("health")) pool["health"] = "ONLINE";
  // These reads only check that the values are numbers.
  for (const char* k : {"size", "alloc", "free", "frag"}) (void)getInt(pool, k, 0);
  (void)getDouble(pool, "dedup", 1);
  if (!pool.contains("size")) pool["size"] = 1000204886016LL;
  // Defaults build on one another: with a given size of 1000 and no alloc, alloc is 250 and free
  // is 750.
  if (!pool.contains("alloc")) pool["alloc"] = pool["size"].get<int64_t>() / 4;
  if (!pool.contains("free")) pool["free"] = pool["size"].get<int64_t>() - pool["alloc"].get<int64_t>();
  if (!pool.contains("frag")) pool["frag"] = 3;
  if (!pool.contains("dedup")) pool["dedup"] = 1;
  if (auto d = pool.find("detail"); d != pool.end() && !d->is_null()) {
    if (!d->is_object()) throw std::runtime_error("'detail' must be an object");
    checkTree(*d, "detail");
  } else {
    // Without a detail tree, a one-disk tree is built carrying the pool's health.
    pool["detail"] = defaultTree(name, pool["health"].get<std::string>());
  }
  return pool;
}

}  // namespace

Json parseOptions(const Json& section) {
  return at("options", [&] {
    // Wrapping the object keeps both returns of the lambda the same type. Keys other than bwlimit
    // are returned unchanged.
    if (section.is_null()) return Json(Json::object());
    requireObject(section);
    // The data center configuration keeps bwlimit as a property string.
    if (auto bw = section.find("bwlimit"); bw != section.end() && !bw->is_string())
      throw std::runtime_error("'bwlimit' must be a property string, such as \"clone=51200,default=102400\"");
    return section;
  });
}

std::vector<Json> parseReplication(const Json& section) {
  const Json empty = Json::array();
  // The lambda returns a reference, so at() passes back the section or `empty` itself rather than
  // a copy.
  const Json& list = at("replication", [&]() -> const Json& { return listOf(section, empty); });
  std::vector<Json> jobs;
  for (size_t i = 0; i < list.size(); ++i) {
    jobs.push_back(at("replication[" + std::to_string(i) + "]", [&] {
      requireObject(list[i]);
      Json job = withoutNulls(list[i]);
      std::string id = getStr(job, "id");
      size_t dash = id.find('-');
      auto digits = [](std::string_view s) {
        return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
      };
      // The id must read "guest-job": both parts are 1 to 9 digits, and the guest part must be in
      // guest range. For example, "100-0" gives guest 100 and jobnum 0.
      if (dash == std::string::npos || !digits(std::string_view(id).substr(0, dash)) ||
          !digits(std::string_view(id).substr(dash + 1)) || !isGuestNumber(std::stoll(id.substr(0, dash))))
        throw std::runtime_error("'id' must look like 100-0");
      // Duplicates are checked only against the jobs read before this one.
      for (const auto& other : jobs)
        if (other["id"] == id) throw std::runtime_error("job '" + id + "' is defined twice");
      if (getStr(job, "target").empty()) throw std::runtime_error("'target' is missing");
      for (const char* k : {"schedule", "source", "comment", "type"}) requireText(job, k);
      (void)getInt(job, "guest", 0);
      (void)getInt(job, "jobnum", 0);
      (void)getDouble(job, "rate", 0);
      normaliseFlag(job, "disable");
      // guest and jobnum given explicitly are kept as they are, and are not compared with the id.
      if (!job.contains("guest")) job["guest"] = std::stoll(id.substr(0, dash));
      if (!job.contains("jobnum")) job["jobnum"] = std::stoll(id.substr(dash + 1));
      if (!job.contains("type")) job["type"] = "local";
      return job;
    }));
  }
  return jobs;
}

std::vector<BackupJob> parseBackupJobs(const Json& section) {
  const Json empty = Json::array();
  const Json& list = at("backup_jobs", [&]() -> const Json& { return listOf(section, empty); });
  std::vector<BackupJob> jobs;
  for (size_t i = 0; i < list.size(); ++i) {
    jobs.push_back(at("backup_jobs[" + std::to_string(i) + "]", [&] {
      requireObject(list[i]);
      BackupJob job;
      // raw keeps the entry without nulls and receives the normalised flags, the vmid lists as
      // text and the defaults below.
      job.raw = withoutNulls(list[i]);
      Json& raw = job.raw;
      job.id = getStr(raw, "id");
      if (job.id.empty()) throw std::runtime_error("'id' is missing");
      for (const auto& other : jobs)
        if (other.id == job.id) throw std::runtime_error("job '" + job.id + "' is defined twice");
      if (getStr(raw, "type", "vzdump") != "vzdump") throw std::runtime_error("'type' must be vzdump");
      std::string mode = getStr(raw, "mode", "snapshot");
      if (mode != "snapshot" && mode != "suspend" && mode != "stop")
        throw std::runtime_error("'mode' must be snapshot, suspend or stop");
      for (const char* k : {"schedule", "storage", "node", "pool", "comment"}) requireText(raw, k);
      normaliseFlag(raw, "enabled");
      normaliseFlag(raw, "all");
      job.vmids = vmidList(raw, "vmid");
      job.exclude = vmidList(raw, "exclude");
      // This reads the flag after normalisation, so true has already become 1.
      job.all = raw.value("all", 0) == 1;
      job.node = getStr(raw, "node");
      job.pool = getStr(raw, "pool");
      // A "vmid" key counts whenever present, even if it is an empty string. For example, {"all":
      // 1, "pool": "p"} is refused.
      if (int(job.all) + int(raw.contains("vmid")) + int(!job.pool.empty()) > 1)
        throw std::runtime_error("'all', 'vmid' and 'pool' exclude each other");
      // Defaults are written only after every check has passed.
      raw["type"] = "vzdump";
      if (!raw.contains("schedule")) raw["schedule"] = "00:00";
      if (!raw.contains("storage")) raw["storage"] = "local";
      if (!raw.contains("mode")) raw["mode"] = mode;
      return job;
    }));
  }
  return jobs;
}

std::vector<int64_t> parseNotBackedUp(const Json& section) {
  return at("not_backed_up", [&] {
    const Json empty = Json::array();
    std::vector<int64_t> out;
    for (const auto& v : listOf(section, empty)) {
      // The entries are not range-checked. Repeats are dropped, and the first occurrence keeps its
      // place.
      if (!v.is_number_integer()) throw std::runtime_error("entries must be guest numbers");
      int64_t vmid = v.get<int64_t>();
      if (std::find(out.begin(), out.end(), vmid) == out.end()) out.push_back(vmid);
    }
    return out;
  });
}

std::map<std::string, std::vector<Json>> parseZfs(const Json& section, const NodeKnown& nodeKnown) {
  std::map<std::string, std::vector<Json>> out;
  // A null section yields no pools.
  if (section.is_null()) return out;
  at("zfs", [&] { requireObject(section); });
  for (auto nit = section.begin(); nit != section.end(); ++nit) {
    std::string where = "zfs." + nit.key();
    at(where, [&] {
      if (!nodeKnown(nit.key())) throw std::runtime_error("node is not defined");
      if (!nit.value().is_array()) throw std::runtime_error("must be a list of pools");
    });
    // A node whose list is empty still gets an entry in the map.
    auto& pools = out[nit.key()];
    for (size_t i = 0; i < nit.value().size(); ++i) {
      pools.push_back(at(where + "[" + std::to_string(i) + "]", [&] {
        Json pool = readPool(nit.value()[i]);
        // Pool names must be unique per node, and errors read like "zfs.node1[2]: ...".
        for (const auto& other : pools)
          if (other["name"] == pool["name"])
            throw std::runtime_error("pool '" + pool["name"].get<std::string>() + "' is defined twice");
        return pool;
      }));
    }
  }
  return out;
}

void checkNodeStatus(const std::string& status) {
  // Any other status is refused.
  if (status != "online" && status != "offline" && status != "unknown")
    throw std::runtime_error("'status' must be online, offline or unknown");
}

bool validZfsPoolName(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A valid name has at least two characters, starts with a letter, ends with a letter or digit,
  // and uses only letters, digits, '-', '_' or '.' in between. So "rpool" passes, while "r",
  // "1pool" and "pool-" fail.
  if (name.size() < 2 || !letter(name.front())) return false;
  if (!letter(name.back()) && !digit(name.back())) return false;
  return std::all_of(name.begin() + 1, name.end() - 1,
                     [&](char c) { return letter(c) || digit(c) || c == '-' || c == '_' || c == '.'; });
}

}  // namespace util

}  // namespace pvesim
