// Control operations: what tests and the demo do to the cluster.
#include <algorithm>
#include <functional>

#include "cluster.h"
#include "cluster_util.h"
#include "schema.h"

namespace pvesim {

using namespace util;

namespace {

ControlError ctlError(int status, std::string message) { return ControlError{status, std::move(message)}; }

// Converts running_seconds into an absolute deadline in milliseconds, or 0 for no deadline. For
// example, 2.5 seconds at nowMs 10000 gives 12500, and 0 or a negative value gives 0. Fractions of
// a millisecond are truncated.
int64_t dueFrom(const Json& req, int64_t nowMs) {
  double secs = getDouble(req, "running_seconds", 0);
  return secs > 0 ? nowMs + static_cast<int64_t>(secs * 1000) : 0;
}

// One validated entry of the nodes section, applied only after every section of the request has
// been checked.
struct NodeChange {
  Node* node;
  // Holds the whole request object of the entry, not only the changed keys, so the second phase of
  // ReplaceSections reads each field again with contains().
  Json fields;  // name, and status, maxmem, mem where they change
};

// Checks the node entries of a sections request; changes nothing yet.
std::expected<std::vector<NodeChange>, ControlError> readNodeChanges(
    const Json& list, const std::function<Node*(std::string_view)>& findNode) {
  // Any error stops at the first bad entry. Errors are 400 and prefixed with the entry index, such
  // as "nodes[2]: ", except an unknown node, which is 404 without the prefix.
  if (!list.is_array()) return std::unexpected(ctlError(400, "nodes: must be a list"));
  std::vector<NodeChange> changes;
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& n = list[i];
    std::string where = "nodes[" + std::to_string(i) + "]: ";
    if (!n.is_object()) return std::unexpected(ctlError(400, where + "must be an object"));
    // Rejects every key other than the four changeable ones before reading values, so a typo fails
    // instead of being ignored.
    for (auto f = n.begin(); f != n.end(); ++f)
      if (f.key() != "name" && f.key() != "status" && f.key() != "maxmem" && f.key() != "mem")
        return std::unexpected(ctlError(400, where + "'" + f.key() + "' cannot be changed"));
    std::string name;
    // The values are read only to make getStr, checkNodeStatus and optInt throw on bad input. The
    // results are discarded here and read again when applied.
    try {
      name = getStr(n, "name");
      if (n.contains("status")) checkNodeStatus(getStr(n, "status"));
      (void)optInt(n, "maxmem");
      (void)optInt(n, "mem");
    } catch (const std::exception& e) {
      return std::unexpected(ctlError(400, where + e.what()));
    }
    // The node is looked up after the fields pass, so a malformed entry reports 400 even if its
    // name is also unknown.
    Node* node = findNode(name);
    if (!node) return std::unexpected(ctlError(404, "no such cluster node '" + name + "'"));
    changes.push_back({node, n});
  }
  return changes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Guest operations: clone, create, restore, destroy

namespace {

// A clone's network line: the MAC address replaced, where the guest kind keeps it.
std::string withNewMac(std::string line, std::string_view type, const std::string& mac) {
  // For containers the MAC follows "hwaddr=". The 17 characters after it are overwritten, so the
  // old value is assumed to have exactly that length. A line without hwaddr= is returned
  // unchanged.
  if (type == "lxc") {
    size_t p = line.find("hwaddr=");
    if (p != std::string::npos) line.replace(p + 7, 17, mac);
    return line;
  }
  // For VMs the MAC is the value of the first key=value pair, as in "virtio=<mac>,bridge=vmbr0".
  // It is replaced only when an '=' comes before the first comma. A line like "bridge,x=y" is left
  // as it is.
  size_t eq = line.find('='), comma = line.find(',');
  if (eq != std::string::npos && (comma == std::string::npos || eq < comma))
    line.replace(eq + 1, (comma == std::string::npos ? line.size() : comma) - eq - 1, mac);
  return line;
}

// The configuration of a clone: volumes renamed (CD-ROMs stay, cloud-init
// drives are renamed), MAC addresses, vmgenid and the SMBIOS UUID new;
// template, lock, parent and unused volumes dropped.
std::vector<ConfigEntry> cloneConfig(const Guest& source, int64_t newid, bool full, const std::string& storage,
                                     uint64_t salt) {
  // nic counts network entries in config order, so each NIC gets its own salt offset and a
  // distinct MAC input.
  std::vector<ConfigEntry> config;
  int nic = 0;
  for (const auto& e : source.config) {
    const std::string& k = e.key;
    // rfind(prefix, 0) == 0 tests "starts with", so unused0, unused1 and so on are all dropped.
    if (k == "template" || k == "lock" || k == "parent" || k.rfind("unused", 0) == 0) continue;
    std::string text = rawToText(e.raw);
    // Raw values beginning with a quote are JSON strings. Only such network entries get a new MAC;
    // unquoted net values are copied as they are.
    bool isText = !e.raw.empty() && e.raw.front() == '"';
    // Volumes are renamed unless the value is a plain CD-ROM or starts with "none". So
    // "none,media=cdrom" and an ISO CD-ROM stay, while a cloudinit CD-ROM is renamed for the new
    // id.
    if (IsVolumeKey(source.type, k) && !(isCdrom(text) && text.find("cloudinit") == std::string::npos) &&
        text.rfind("none", 0) != 0) {
      config.push_back({k, jsonQuote(cloneVolume(text, newid, full, storage))});
    } else if (k.rfind("net", 0) == 0 && isText) {
      config.push_back({k, jsonQuote(withNewMac(text, source.type, makeMac(salt + static_cast<uint64_t>(nic++))))});
    } else if (k == "vmgenid") {
      config.push_back({k, jsonQuote(makeUuid(salt + 101))});
    } else if (k == "smbios1") {
      size_t p = text.find("uuid=");
      // Overwrites the 36 characters after "uuid=", the length of a UUID in text form. An smbios1
      // without uuid= is copied unchanged.
      if (p != std::string::npos) text.replace(p + 5, 36, makeUuid(salt + 202));
      config.push_back({k, jsonQuote(text)});
    } else {
      // Everything else keeps its raw form, quoted or not.
      config.push_back(e);
    }
  }
  return config;
}

// Default VM configuration. memory is stored unquoted when versionNumber(version) is below 801 and
// as a quoted string from 801 on. The salt and its offsets 1 and 2 give the MAC, SMBIOS UUID and
// vmgenid different inputs.
std::vector<ConfigEntry> defaultQemuConfig(const std::string& id, const std::string& name, uint64_t salt,
                                           std::string_view version, int64_t now) {
  return {
      {"boot", jsonQuote("order=scsi0;ide2;net0")},
      {"cores", "2"},
      {"cpu", jsonQuote("x86-64-v2-AES")},
      {"ide2", jsonQuote("none,media=cdrom")},
      {"memory", versionNumber(version) < 801 ? "2048" : jsonQuote("2048")},
      {"meta", jsonQuote("creation-qemu=8.1.5,ctime=" + std::to_string(now))},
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
}

// Default container configuration. The MAC sits in hwaddr=, the form withNewMac's lxc branch
// expects when this guest is later cloned.
std::vector<ConfigEntry> defaultLxcConfig(const std::string& id, const std::string& name, uint64_t salt) {
  return {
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

std::optional<ControlError> checkGuestNumber(const char* key, int64_t vmid) {
  // Both bounds are inclusive, so 100 and 999999999 pass and 99 fails.
  if (vmid < 100 || vmid > 999999999) return ctlError(400, std::string(key) + " must lie between 100 and 999999999");
  return std::nullopt;
}

ControlError configExists(std::string_view type, int64_t vmid) {
  return ctlError(409, "unable to create " + guestWord(type) + " " + std::to_string(vmid) + ": config file already exists");
}

ControlError guestLocked(const Guest& g, const std::string& lock) {
  return ctlError(409, guestWord(g.type) + " is locked (" + lock + ")");
}

}  // namespace

// The task of a guest operation: started on `node` under `id`, it completes
// on `guest`; `shownNode`, when set, is answered as the guest's node.
struct Cluster::GuestTask {
  // node, type and id go to startTask and form the listed task. guest is the vmid the completion
  // acts on.
  std::string node, type, id;
  int64_t guest = 0;
  Completion completion = Completion::None;
  // When empty, startGuestTask leaves "node" out of the answer.
  std::string shownNode;
};

// A clone request, checked against the cluster.
struct Cluster::CloneRequest {
  Guest* source = nullptr;
  int64_t newid = 0;
  std::string target, storage;
  bool full = false;
};

// The guest a request names by its "vmid".
std::expected<Guest*, ControlError> Cluster::requestedGuest(const Json& req) {
  // A missing vmid is read as 0 and looked up like any other number.
  int64_t vmid = getInt(req, "vmid", 0);
  if (Guest* g = findGuest(vmid)) return g;
  return std::unexpected(ctlError(404, "guest " + std::to_string(vmid) + " does not exist"));
}

const Task* Cluster::findTask(std::string_view upid) const {
  // Searches newest first, so the most recently added task with that UPID is found. The pointer
  // stays valid only until tasks_ changes.
  for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it)
    if (it->upid == upid) return &*it;
  return nullptr;
}

// A task started by a control call finishes at once, or runs for
// running_seconds, or (running: true) until told. Finishing may prune it, so
// the caller keeps what it needs of t before.
void Cluster::runStartedTask(Task& t, const Json& req) {
  // A deadline counts the task in timedRunning_. With no deadline and running: true, it stays
  // running with dueMs 0 until Finish. Otherwise it finishes now with its final status.
  t.dueMs = dueFrom(req, nowMs());
  if (t.dueMs > 0) ++timedRunning_;
  if (t.dueMs == 0 && !getBool(req, "running", false)) finishTask(t, t.finalStatus, nowMs());
}

// Answers with the task's UPID, the guest (and its node when shown) and the
// task as listed, which is left out once pruned.
Json Cluster::startGuestTask(const Json& req, const GuestTask& what) {
  // The UPID is copied before runStartedTask because finishing can prune the task and leave t
  // dangling.
  Task& t = startTask(what.node, what.type, what.id, getStr(req, "user"));
  t.completion = what.completion;
  t.guest = what.guest;
  t.finalStatus = getStr(req, "status", "OK");
  std::string upid = t.upid;
  runStartedTask(t, req);
  Json out = {{"upid", upid}, {"vmid", what.guest}};
  if (!what.shownNode.empty()) out["node"] = what.shownNode;
  // Looks the task up again instead of using t. A pruned task gives an answer without "task".
  if (const Task* listed = findTask(upid)) out["task"] = taskJson(*listed);
  return out;
}

// A guest being made: stopped, without statistics until its task has ended.
Guest Cluster::newGuest(int64_t vmid, std::string node, std::string type, const Json& req) const {
  Guest g;
  g.vmid = vmid;
  g.node = std::move(node);
  g.type = std::move(type);
  g.status = "stopped";
  // kNever keeps statistics hidden until the task's completion or a CollectStats call moves
  // statsFrom.
  g.statsFrom = kNever;
  g.bootTime = now();
  g.pool = getStr(req, "pool");
  return g;
}

// Adds a guest made by a clone, create or restore, locked until its task ends;
// it is not backed up unless the request says so (default: the jobs decide).
void Cluster::addLockedGuest(Guest g, std::string_view lock, const Json& req) {
  // The lock is set before the digest is refreshed, so the digest covers it.
  g.Set("lock", jsonQuote(lock));
  refreshDigest(g);
  int64_t vmid = g.vmid;
  guests_.emplace(vmid, std::move(g));
  // backed_up defaults to true when backup jobs are configured and false otherwise. A false value
  // lists the vmid as not backed up.
  if (!getBool(req, "backed_up", backupJobs_.has_value())) notBackedUp_.push_back(vmid);
}

// Checks run in order: source exists, source unlocked, newid in range and free, target exists and
// is online, clone mode allowed, storage exists. The first failure is returned.
std::expected<Cluster::CloneRequest, ControlError> Cluster::readCloneRequest(const Json& req) {
  CloneRequest c;
  auto source = requestedGuest(req);
  if (!source) return std::unexpected(source.error());
  c.source = *source;
  if (std::string lock = c.source->Lock(); !lock.empty()) return std::unexpected(guestLocked(*c.source, lock));
  // Without newid, the next free vmid is used.
  c.newid = getInt(req, "newid", nextFreeVmid());
  if (auto bad = checkGuestNumber("newid", c.newid)) return std::unexpected(*bad);
  if (findGuest(c.newid)) return std::unexpected(configExists(c.source->type, c.newid));
  c.target = getStr(req, "target", c.source->node);
  Node* tn = findNode(c.target);
  if (!tn) return std::unexpected(ctlError(400, "no such cluster node '" + c.target + "'"));
  if (!tn->Online()) return std::unexpected(ctlError(400, "target node '" + c.target + "' is not online"));
  // full defaults to true for ordinary guests and false for templates. For example, full: false on
  // a non-template fails with 400.
  c.full = getBool(req, "full", !c.source->Template());
  if (!c.full && !c.source->Template())
    return std::unexpected(ctlError(400, "linked clones are only possible from templates"));
  // An empty storage leaves volume placement to cloneVolume without an override.
  c.storage = getStr(req, "storage");
  if (!c.storage.empty() && !findStorage(c.storage))
    return std::unexpected(ctlError(400, "storage '" + c.storage + "' does not exist"));
  return c;
}

ControlResult Cluster::Clone(const Json& req) {
  try {
    auto c = readCloneRequest(req);
    if (!c) return std::unexpected(c.error());
    const Guest& s = *c->source;
    Guest g = newGuest(c->newid, c->target, s.type, req);
    // The salt mixes the new id's seed with a counter bumped on every clone and create. Two clones
    // to the same id after a destroy therefore still get different MACs and UUIDs.
    uint64_t salt = Seed(c->newid) ^ (++macCounter_);
    g.config = cloneConfig(s, c->newid, c->full, c->storage, salt);
    if (g.type == "qemu") {
      std::string name = getStr(req, "name");
      // A VM without a requested name gets "Copy-of-VM-" plus the source's name or, if it has
      // none, its vmid, for example "Copy-of-VM-100". A container keeps its copied hostname unless
      // a name is given.
      if (name.empty()) name = "Copy-of-VM-" + (s.Text("name").empty() ? std::to_string(s.vmid) : s.Text("name"));
      g.Set("name", jsonQuote(name));
    } else if (std::string name = getStr(req, "name"); !name.empty()) {
      g.Set("hostname", jsonQuote(name));
    }
    // Proxmox VE lists a clone's task under the source guest, on its node.
    GuestTask task{s.node, s.type == "lxc" ? "vzclone" : "qmclone", std::to_string(s.vmid), c->newid,
                   Completion::Unlock, c->target};
    // The task is built from s before the new guest is added. The new guest is created locked
    // "clone" and unlocked by the task's Unlock completion.
    addLockedGuest(std::move(g), "clone", req);
    return startGuestTask(req, task);
  } catch (const std::exception& e) {
    return std::unexpected(ctlError(400, e.what()));
  }
}

// restore only changes the task type and allows force to replace an existing guest.
ControlResult Cluster::Create(const Json& req, bool restore) {
  try {
    std::string type = getStr(req, "type", "qemu");
    if (type != "qemu" && type != "lxc") return std::unexpected(ctlError(400, "type must be qemu or lxc"));
    // With no node given the first node is used. An empty cluster yields "", which fails the
    // lookup with 400.
    std::string nodeName = getStr(req, "node", nodes_.empty() ? "" : nodes_.front().name);
    Node* node = findNode(nodeName);
    if (!node) return std::unexpected(ctlError(400, "no such cluster node '" + nodeName + "'"));
    if (!node->Online()) return std::unexpected(ctlError(400, "node '" + nodeName + "' is not online"));
    int64_t vmid = getInt(req, "vmid", nextFreeVmid());
    if (auto bad = checkGuestNumber("vmid", vmid)) return std::unexpected(*bad);
    if (Guest* old = findGuest(vmid)) {
      // A restore with force replaces the guest of the same kind.
      if (!(restore && getBool(req, "force", false))) return std::unexpected(configExists(type, vmid));
      if (old->type != type) return std::unexpected(ctlError(409, "guest " + std::to_string(vmid) + " is of another type"));
      // The old guest is removed before the new one is built, so the emplace in addLockedGuest
      // finds the vmid free.
      guests_.erase(vmid);
    }

    Guest g = newGuest(vmid, nodeName, type, req);
    std::string id = std::to_string(vmid);
    std::string name = getStr(req, "name");
    uint64_t salt = Seed(vmid) ^ (++macCounter_);
    // A config object in the request is taken as given, with only the name overriding it.
    // Otherwise defaults are used with names like "vm105" or "ct105" for vmid 105.
    if (auto cfg = req.find("config"); cfg != req.end() && cfg->is_object()) {
      g.config = configEntries(*cfg);
      if (!name.empty()) g.Set(type == "lxc" ? "hostname" : "name", jsonQuote(name));
    } else if (type == "qemu") {
      g.config = defaultQemuConfig(id, name.empty() ? "vm" + id : name, salt, settings_.version, now());
    } else {
      g.config = defaultLxcConfig(id, name.empty() ? "ct" + id : name, salt);
    }
    addLockedGuest(std::move(g), "create", req);
    std::string taskType = type == "lxc" ? (restore ? "vzrestore" : "vzcreate") : (restore ? "qmrestore" : "qmcreate");
    // The task runs and is shown on the guest's own node, unlike a clone's.
    return startGuestTask(req, {nodeName, taskType, id, vmid, Completion::Unlock, nodeName});
  } catch (const std::exception& e) {
    return std::unexpected(ctlError(400, e.what()));
  }
}

ControlResult Cluster::Destroy(const Json& req) {
  try {
    auto found = requestedGuest(req);
    if (!found) return std::unexpected(found.error());
    Guest* g = *found;
    int64_t vmid = g->vmid;
    // A locked guest, including one already being destroyed, cannot be destroyed.
    if (std::string lock = g->Lock(); !lock.empty()) return std::unexpected(guestLocked(*g, lock));
    // A running guest needs force. Its status is not changed here.
    if (g->status == "running" && !getBool(req, "force", false))
      return std::unexpected(ctlError(409, guestWord(g->type) + " " + std::to_string(vmid) + " is running - destroy failed"));
    // The "destroyed" lock blocks clone and a second destroy while the task runs. Removal happens
    // in the Destroy completion.
    g->Set("lock", jsonQuote("destroyed"));
    refreshDigest(*g);
    return startGuestTask(req, {g->node, g->type == "lxc" ? "vzdestroy" : "qmdestroy", std::to_string(vmid), vmid,
                                Completion::Destroy, ""});
  } catch (const std::exception& e) {
    return std::unexpected(ctlError(400, e.what()));
  }
}

// ---------------------------------------------------------------------------
// Tasks

ControlResult Cluster::AddTask(const Json& req) {
  try {
    // Unlike guest tasks, this does not check that the node exists or is online.
    std::string node = getStr(req, "node", nodes_.empty() ? "" : nodes_.front().name);
    std::string type = getStr(req, "type");
    if (node.empty() || type.empty()) return std::unexpected(ctlError(400, "node and type are required"));
    std::string id = taskId(req, "");
    Task& t = startTask(node, type, id, getStr(req, "user"));
    t.finalStatus = getStr(req, "status", "OK");
    // A given starttime makes the UPID be formatted again from t, so it reflects the new start.
    if (auto st = optInt(req, "starttime")) {
      t.starttime = *st;
      t.upid = formatUpid(t);
    }
    std::string upid = t.upid;
    // With an endtime, the task ends at once with its final status. lastEnd_ only moves forward,
    // and prune may drop the task right away.
    if (auto end = optInt(req, "endtime")) {
      // An explicit end time is taken as given, like a task from the scenario.
      t.endtime = *end;
      t.status = t.finalStatus;
      lastEnd_ = std::max(lastEnd_, *end);
      prune(node);
    } else {
      runStartedTask(t, req);
    }
    if (const Task* listed = findTask(upid)) return taskJson(*listed);
    // An answer for a task pruned as soon as it was added.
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
    // Each pass rescans tasks_ from the start because finishTask may prune and invalidate
    // pointers. The running task with the lowest seq is taken, so with all: true tasks finish in
    // start order.
    for (;;) {
      Task* t = nullptr;
      for (auto& task : tasks_)
        if (task.Running() && (all || task.upid == upid) && (!t || task.seq < t->seq)) t = &task;
      if (!t) break;
      std::string u = t->upid;
      // A given status replaces the task's own final status for every task finished here.
      finishTask(*t, status ? *status : t->finalStatus, nowMs());
      done.push_back(u);
      if (!all) break;
    }
    // Without all, finding nothing is an error: 409 if the UPID exists but is finished, 404 if it
    // is unknown. With all and nothing running, an empty list is returned.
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
    auto found = requestedGuest(req);
    if (!found) return std::unexpected(found.error());
    Guest* g = *found;
    int64_t vmid = g->vmid;
    if (req.contains("node")) {
      std::string node = getStr(req, "node");
      // The node must exist but need not be online. The guest moves without a task.
      if (!findNode(node)) return std::unexpected(ctlError(400, "no such cluster node '" + node + "'"));
      g->node = node;
    }
    if (req.contains("status")) {
      std::string st = getStr(req, "status");
      // bootTime is reset only on a change into running, so repeating running keeps the uptime.
      if (st == "running" && g->status != "running") g->bootTime = now();
      g->status = st;
    }
    // true sets statsFrom to 0 so statistics show at once; false hides them again with kNever.
    if (req.contains("stats")) g->statsFrom = getBool(req, "stats", true) ? 0 : kNever;
    // optInt may yield no value, which clears maxmem.
    if (req.contains("maxmem")) g->maxmem = optInt(req, "maxmem");
    if (req.contains("pool")) g->pool = getStr(req, "pool");
    if (auto set = req.find("set"); set != req.end() && set->is_object())
      for (auto it = set->begin(); it != set->end(); ++it) {
        // A value scenarioRaw cannot turn into a raw entry deletes the key instead.
        if (auto raw = scenarioRaw(it.value())) g->Set(it.key(), *raw);
        else g->Erase(it.key());
      }
    for (const auto& k : req.value("delete", Json::array())) g->Erase(k.get<std::string>());
    if (req.contains("backed_up")) {
      // The vmid is removed first, so a false value lists it exactly once and a true value only
      // removes it.
      std::erase(notBackedUp_, vmid);
      if (!getBool(req, "backed_up", true)) notBackedUp_.push_back(vmid);
    }
    // The digest is refreshed after every edit, so the returned digest matches the returned
    // config.
    refreshDigest(*g);
    Json cfg = Json::object();
    for (const auto& e : g->config) cfg[e.key] = rawToJson(e.raw);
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

ControlResult Cluster::ReplaceSections(const Json& req) {
  // Validation and parsing happen first into the optionals below. Cluster state is assigned only
  // after every section has passed, so a bad section leaves everything unchanged.
  static constexpr std::string_view known[] = {"options", "replication", "backup_jobs", "not_backed_up", "zfs", "nodes"};
  std::optional<Json> options;
  std::optional<std::vector<Json>> replication;
  // The outer optional means the section was present. An inner nullopt means it was null, which
  // removes the backup jobs section.
  std::optional<std::optional<std::vector<BackupJob>>> backupJobs;
  std::optional<std::vector<int64_t>> notBackedUp;
  std::optional<std::map<std::string, std::vector<Json>>> zfs;
  std::vector<NodeChange> nodeChanges;
  Json changed = Json::array();
  try {
    for (auto it = req.begin(); it != req.end(); ++it)
      if (std::find(std::begin(known), std::end(known), it.key()) == std::end(known))
        return std::unexpected(ctlError(400, "unknown section '" + it.key() + "'"));
    // Changed sections are listed in this fixed order, not in request order.
    for (std::string_view k : known)
      if (req.contains(k)) changed.push_back(k);
    if (auto it = req.find("options"); it != req.end()) options = parseOptions(*it);
    if (auto it = req.find("replication"); it != req.end()) replication = parseReplication(*it);
    if (auto it = req.find("backup_jobs"); it != req.end()) {
      backupJobs.emplace();  // null: no jobs section any more
      if (!it->is_null()) *backupJobs = parseBackupJobs(*it);
    }
    if (auto it = req.find("not_backed_up"); it != req.end()) notBackedUp = parseNotBackedUp(*it);
    if (auto it = req.find("zfs"); it != req.end())
      zfs = parseZfs(*it, [&](std::string_view name) { return findNode(name) != nullptr; });
    if (auto it = req.find("nodes"); it != req.end()) {
      auto changes = readNodeChanges(*it, [&](std::string_view name) { return findNode(name); });
      if (!changes) return std::unexpected(changes.error());
      nodeChanges = std::move(*changes);
    }
  } catch (const std::exception& e) {
    return std::unexpected(ctlError(400, e.what()));
  }

  // From here nothing throws on the checked input, so all sections apply together.
  if (options) options_ = std::move(*options);
  if (replication) replication_ = std::move(*replication);
  if (backupJobs) backupJobs_ = std::move(*backupJobs);
  if (notBackedUp) notBackedUp_ = std::move(*notBackedUp);
  if (zfs) zfs_ = std::move(*zfs);
  for (auto& [node, fields] : nodeChanges) {
    if (fields.contains("status")) {
      std::string status = getStr(fields, "status");
      // A node coming online from another status gets a new bootTime. Setting online on an online
      // node keeps it.
      if (status == "online" && !node->Online()) node->bootTime = now();
      node->status = status;
    }
    if (fields.contains("maxmem")) node->maxmem = optInt(fields, "maxmem");
    if (fields.contains("mem")) node->mem = optInt(fields, "mem");
  }
  return Json{{"changed", changed}};
}

Json Cluster::State() const {
  Json out = Json::object();
  Json nodes = Json::array();
  for (const auto& n : nodes_) {
    Json row = {{"name", n.name}, {"status", n.status}};
    if (n.maxmem) row["maxmem"] = *n.maxmem;
    if (n.mem) row["mem"] = *n.mem;
    nodes.push_back(std::move(row));
  }
  out["nodes"] = nodes;
  Json guests = Json::array();
  int64_t t = now();
  for (const auto& [vmid, g] : guests_) {
    Json cfg = Json::object();
    for (const auto& e : g.config) cfg[e.key] = rawToJson(e.raw);
    // stats is true once now has reached statsFrom, matching the test in CollectStats.
    Json row = {{"vmid", vmid}, {"node", g.node}, {"type", g.type}, {"name", g.Name()},
                {"status", g.status}, {"template", g.Template() ? 1 : 0}, {"lock", g.Lock()},
                {"stats", t >= g.statsFrom}, {"digest", g.digest}, {"config", cfg}};
    if (!g.pool.empty()) row["pool"] = g.pool;
    guests.push_back(std::move(row));
  }
  out["guests"] = guests;
  // Tasks come from the same serialized listing getTasks answers, parsed back into JSON.
  out["tasks"] = Json::parse(getTasks().data);
  out["last_endtime"] = lastEnd_;
  out["not_backed_up"] = notBackedUp_;
  out["options"] = options_;
  out["replication"] = replication_;
  if (backupJobs_) {
    Json jobs = Json::array();
    for (const auto& j : *backupJobs_) jobs.push_back(j.raw);
    out["backup_jobs"] = std::move(jobs);
  } else {
    // null marks a cluster without a backup jobs section, as opposed to an empty list of jobs.
    out["backup_jobs"] = nullptr;
  }
  Json zfs = Json::object();
  for (const auto& [node, pools] : zfs_) zfs[node] = pools;
  out["zfs"] = std::move(zfs);
  out["units"] = Units();
  return out;
}

}  // namespace pvesim
