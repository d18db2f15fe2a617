/*
 * Keeps the records of one simulated cluster and runs its task lifecycle. Guest configurations are
 * ordered key lists whose digest is a SHA-1 over their text, and guest limits are derived from
 * them unless overridden. startTask appends a task with a deterministic pid, pstart and UPID.
 * finishTask stamps a strictly increasing end time, applies the task's completion to its guest
 * (unlock or remove) and prunes old finished tasks of that node. Advance must run before each
 * operation so that timed tasks end in due order. References into tasks_ do not survive a later
 * start, finish or prune.
 */
#include "cluster.h"

#include <algorithm>
#include <set>

#include "cluster_util.h"

namespace pvesim {

using namespace util;

// ---------------------------------------------------------------------------
// Records

const ConfigEntry* Guest::Find(std::string_view key) const {
  // Linear scan in stored order; the first matching key wins.
  for (const auto& e : config)
    if (e.key == key) return &e;
  return nullptr;
}

std::string Guest::Text(std::string_view key) const {
  const auto* e = Find(key);
  return e ? rawToText(e->raw) : std::string();
}

// An existing key keeps its position; a new key goes last, and that order is what the digest and
// the config answer follow.
void Guest::Set(std::string_view key, std::string raw) {
  for (auto& e : config)
    if (e.key == key) {
      e.raw = std::move(raw);
      return;
    }
  config.push_back({std::string(key), std::move(raw)});
}

// Removes only the first matching entry; returns false when the key is absent.
bool Guest::Erase(std::string_view key) {
  auto it = std::find_if(config.begin(), config.end(), [&](const ConfigEntry& e) { return e.key == key; });
  if (it == config.end()) return false;
  config.erase(it);
  return true;
}

// Falls back when the name is empty: vmid 105 gives "CT105" for lxc and "VM 105" otherwise.
std::string Guest::Name() const {
  std::string n = Text(type == "lxc" ? "hostname" : "name");
  if (!n.empty()) return n;
  return type == "lxc" ? "CT" + std::to_string(vmid) : "VM " + std::to_string(vmid);
}

// Any non-empty value other than "0" counts, so "1" does and a missing key does not.
bool Guest::Template() const {
  std::string t = Text("template");
  return !t.empty() && t != "0";
}

std::string Guest::Lock() const { return Text("lock"); }

// A configured value wins; otherwise the plugin type decides, so "nfs" is shared and "dir" is not.
bool Storage::Shared() const {
  if (shared) return *shared;
  static constexpr std::string_view sharedTypes[] = {"rbd", "cephfs", "nfs", "cifs", "pbs", "glusterfs", "iscsi", "iscsidirect"};
  return std::find(std::begin(sharedTypes), std::end(sharedTypes), type) != std::end(sharedTypes);
}

// Reads leading digits, an optional fraction and one binary unit letter: "1.5G" gives 1.5 × 1024³
// = 1610612736. Text after the unit is ignored, an unknown letter means bytes, and no integer
// digits (".5G") gives 0.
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
  // The cast truncates, so "1.1K" gives 1126 rather than 1126.4.
  return static_cast<int64_t>(n * mult);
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

// guests_ is ordered by vmid, so this finds the lowest gap from 100 up: guests 100, 101 and 103
// give 102. Numbers below 100 neither stop the walk nor bump the id.
int64_t Cluster::nextFreeVmid() const {
  int64_t id = 100;
  for (const auto& [vmid, g] : guests_) {
    if (vmid > id) break;
    if (vmid == id) ++id;
  }
  return id;
}

// Each entry becomes "key: value\n" in config order, so a reordered config yields a different
// digest even with equal values.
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

// The memory value in MiB, with a "current=" prefix stripped and only leading digits read: "4096"
// gives 4294967296 bytes. A missing or unreadable value counts as 512 MiB.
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

// Containers take the size= of rootfs; QEMU guests take the first set, non-CD-ROM slot of scsi0,
// virtio0, sata0 and ide0. Only that slot is read, so if it lacks size= the result is 0 without
// trying the others.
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

// QEMU: cores × sockets, each defaulting to 1 and clamped to at least 1 (cores 2, sockets 2 give
// 4). Containers: cores, else the host node's maxcpu, else 1.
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
  // Pre-increment, so the first task has seq 1; seq breaks ties in ordering and pruning.
  t.seq = ++taskSeq_;
  t.node = std::move(node);
  t.type = std::move(type);
  t.id = std::move(id);
  t.user = user.empty() ? settings_.user : std::move(user);
  t.starttime = now();
  // The pid grows by 1 to 97, derived from the seq, so runs with the same scenario give the same
  // pids.
  nextPid_ += 1 + static_cast<int64_t>(Mix(t.seq) % 97);
  t.pid = nextPid_;
  const Node* n = findNode(t.node);
  // Without a known node the boot time is taken as 14 days (1209600 s) before the start.
  int64_t boot = n ? n->bootTime : t.starttime - 1209600;
  // Hundredths of a second since boot plus pid % 100: 3600 s after boot with pid 128039 gives
  // 360039.
  t.pstart = (t.starttime - boot) * 100 + t.pid % 100;
  t.upid = formatUpid(t);
  tasks_.push_back(std::move(t));
  // The reference stays valid only until tasks_ next changes.
  return tasks_.back();
}

void Cluster::finishTask(Task& t, std::string status, int64_t atMs) {
  // The end is at least one second after the previous finish, so end times strictly increase: two
  // tasks finishing in the same second end at t and t+1.
  int64_t end = std::max({atMs / 1000, lastEnd_ + 1, t.starttime});
  t.endtime = end;
  t.status = status.empty() ? "OK" : std::move(status);
  // Only timed tasks are counted; zeroing dueMs keeps a task from being counted down twice.
  if (t.dueMs > 0) --timedRunning_;
  t.dueMs = 0;
  lastEnd_ = end;
  runCompletion(t);
  // The node name is copied because prune may erase t and leave the reference dangling.
  std::string node = t.node;
  prune(node);  // may remove t
}

// For Unlock, failure removes the guest and success clears its lock and makes statistics start no
// later than the end plus the delay. For Destroy, failure keeps the guest unlocked and success
// removes it with its not-backed-up entry and replication jobs.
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

// Keeps the newest taskRetention finished tasks of the node; running tasks are never dropped. With
// retention 50 and 53 finished, the 3 with the oldest end (then lowest seq) go.
void Cluster::prune(const std::string& node) {
  std::vector<const Task*> done;
  for (const auto& t : tasks_)
    if (t.node == node && !t.Running()) done.push_back(&t);
  if (done.size() <= settings_.taskRetention) return;
  std::sort(done.begin(), done.end(), [](const Task* a, const Task* b) {
    return *a->endtime != *b->endtime ? *a->endtime < *b->endtime : a->seq < b->seq;
  });
  // Seqs are collected first because erasing moves elements and would invalidate the pointers in
  // done.
  std::set<uint64_t> drop;
  for (size_t i = 0; i < done.size() - settings_.taskRetention; ++i) drop.insert(done[i]->seq);
  std::erase_if(tasks_, [&](const Task& t) { return drop.count(t.seq) > 0; });
}

void Cluster::Advance() {
  settleUnits();
  if (timedRunning_ == 0) return;
  int64_t nowMs = this->nowMs();
  // Each pass finishes the earliest due task (lower seq on ties) at its due time, then rescans,
  // since finishTask may prune and move tasks.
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
  // A token user is split: "root@pam!ci" gives user "root@pam" and tokenid "ci".
  if (size_t bang = t.user.find('!'); bang != std::string::npos) {
    w.Str("user", t.user.substr(0, bang)).Str("tokenid", t.user.substr(bang + 1));
  } else {
    w.Str("user", t.user);
  }
  // Running tasks have no endtime or status and report saved "0".
  if (t.endtime) {
    w.Int("endtime", *t.endtime).Str("status", t.status).Str("saved", "1");
  } else {
    w.Str("saved", "0");
  }
  w.WriteTo(out);
}

// Round-trips through the text so the result matches the REST output field for field.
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
  // Node groups are ordered by Seed of the name (name on ties); within a node newest start first,
  // then higher seq.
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

}  // namespace pvesim
