/*
 * Writes a whole scenario JSON document from a few counts and a seed: nodes, storages, guests with
 * VM or container configurations, a task history, replication and backup jobs, ZFS pools and
 * units. Every random choice comes from one Rng, drawn in a fixed order, so adding or removing a
 * draw anywhere changes every value after it. GenerateScenario makes the guests first, recording
 * in GuestInfo what the task loop later picks from. It also collects the excluded guests that
 * backupJobs then shares out. RunGenerate turns the command line into GenerateOptions and prints
 * the result.
 */
#include "generate.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <vector>

#include "zfs_tree.h"

namespace pvesim {

namespace {

// splitmix64: small, fast and the same on every platform.
class Rng {
public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  // Advances the state by a fixed step, then scrambles a copy with two xor-shift-multiply rounds
  // and a final xor-shift; the state alone decides the sequence.
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Reduces one draw modulo n. An n of 0 or less returns 0 without drawing, so it leaves the
  // sequence unchanged.
  int64_t below(int64_t n) { return n <= 0 ? 0 : static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
  // Always consumes one draw; e.g. chance(15) is true when below(100) gives 0 to 14.
  bool chance(int percent) { return below(100) < percent; }

private:
  uint64_t s_;
};

std::string hex(uint64_t v, int digits) {
  static constexpr char h[] = "0123456789abcdef";
  std::string s;
  for (int i = digits - 1; i >= 0; --i) s.push_back(h[(v >> (4 * i)) & 15]);
  return s;
}

// Only the version digit at position 12 is forced; the other 31 digits come straight from two
// draws.
std::string uuid(Rng& r) {
  std::string h = hex(r.next(), 16) + hex(r.next(), 16);
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

// The low three bytes of one draw follow the fixed prefix.
std::string mac(Rng& r) {
  uint64_t v = r.next();
  char buf[24];
  std::snprintf(buf, sizeof buf, "BC:24:11:%02X:%02X:%02X", static_cast<unsigned>(v & 0xff),
                static_cast<unsigned>((v >> 8) & 0xff), static_cast<unsigned>((v >> 16) & 0xff));
  return buf;
}

// What the task loop needs of each guest: its vmid, its node, its type (lxc or qemu) and whether
// it is a template.
struct GuestInfo {
  int64_t vmid;
  std::string node, type;
  bool tmpl;
};

// The pools guests may join; backupJobs adds one weekly job per entry.
constexpr const char* kResourcePools[] = {"prod", "dev", "infra"};

// Two draws give backup- followed by 8 and then 4 hex digits.
std::string backupJobId(Rng& r) { return "backup-" + hex(r.next(), 8) + "-" + hex(r.next(), 4); }

// e.g. {101, 105} gives 101,105; empty input gives empty text.
std::string joinVmids(const std::vector<int64_t>& vmids) {
  std::string out;
  for (int64_t v : vmids) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// Backup jobs as a data center grows them: one job for everything with an
// exclude list, one per resource pool, one for a hand-picked list, and a
// disabled one. Of the excluded guests without a pool, some sit in the hand-
// picked list, some only in the disabled job and the rest in no job at all.
Json backupJobs(Rng& r, const std::vector<int64_t>& excluded, const std::vector<int64_t>& excludedWithoutPool) {
  std::vector<int64_t> picked, paused;
  for (int64_t vmid : excludedWithoutPool) {
    // The first guest always goes to paused, taking no draw while paused is empty. Each later
    // guest draws 0-4: 0 joins paused, 1 joins picked, and 2-4 are left in no job. E.g. 103, 110
    // and 117 with draws 3 and 1 give paused 103 and picked 117, and 110 gets no backup.
    int64_t roll = paused.empty() ? 0 : r.below(5);
    if (roll == 0) paused.push_back(vmid);
    else if (roll == 1) picked.push_back(vmid);
  }
  Json jobs = Json::array();
  Json all = {{"id", backupJobId(r)}, {"type", "vzdump"}, {"schedule", "21:00"}, {"storage", "nfs-backup"},
              {"mode", "snapshot"}, {"enabled", 1}, {"all", 1}, {"compress", "zstd"},
              {"mailnotification", "failure"}, {"mailto", "ops@example.com"},
              {"prune-backups", "keep-daily=7,keep-weekly=4"}, {"notes-template", "{{guestname}}"}};
  // The all-guests job gets an exclude list only when some guest was excluded.
  if (!excluded.empty()) all["exclude"] = joinVmids(excluded);
  jobs.push_back(all);
  for (const char* pool : kResourcePools)
    jobs.push_back({{"id", backupJobId(r)}, {"type", "vzdump"}, {"schedule", "sat 02:00"}, {"storage", "nfs-backup"},
                    {"mode", "snapshot"}, {"enabled", 1}, {"pool", pool}, {"compress", "zstd"}});
  // Jobs for empty lists are left out, so there are 4 to 6 jobs: the all-guests job and one per
  // pool always exist.
  if (!picked.empty())
    jobs.push_back({{"id", backupJobId(r)}, {"type", "vzdump"}, {"schedule", "mon..fri 23:30"}, {"storage", "local"},
                    {"mode", "stop"}, {"vmid", joinVmids(picked)}, {"compress", "lzo"}});
  if (!paused.empty())
    jobs.push_back({{"id", backupJobId(r)}, {"type", "vzdump"}, {"schedule", "sun 03:00"}, {"storage", "nfs-backup"},
                    {"mode", "snapshot"}, {"enabled", 0}, {"vmid", joinVmids(paused)},
                    {"comment", "paused while the backup server moves"}});
  return jobs;
}

// A disk path as zpool status -P shows it.
std::string diskPath(Rng& r, bool nvme) {
  // Eight hex digits from one draw, upper-cased, make the serial in the by-id path.
  std::string serial = hex(r.next(), 8);
  for (auto& c : serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (nvme) return "/dev/disk/by-id/nvme-SAMSUNG_MZQL21T9HCJR-00A07_S64G" + serial + "-part1";
  return "/dev/disk/by-id/ata-WDC_WD80EFZZ-68BTXN0_WD-CA" + serial + "-part1";
}

std::vector<Json> disks(Rng& r, int n, bool nvme) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) out.push_back(zfs::Device(diskPath(r, nvme)));
  return out;
}

// Marks the first disk of the pool as faulted, or gives it repaired
// checksum errors; groups above a faulted disk and the pool degrade.
void addFault(Rng& r, zfs::Pool& p, bool faulted) {
  // If the first vdev is not a leaf it is a group, and the fault goes to the group's first child.
  // A pool whose first vdev is a bare disk has no group.
  Json* group = nullptr;
  Json* disk = &p.vdevs.front();
  if (disk->value("leaf", 0) == 0) {
    group = disk;
    disk = &(*group)["children"][0];
  }
  // A faulted disk needs a group to degrade. A faulted request on a bare-disk pool takes the
  // checksum path below instead, so such pools stay ONLINE.
  if (faulted && group) {
    (*disk)["state"] = "FAULTED";
    (*disk)["read"] = 1.2;  // zpool prints 1.2K
    (*disk)["cksum"] = 40 + r.below(200);
    (*disk)["msg"] = "too many errors";
    (*group)["state"] = "DEGRADED";
    p.state = "DEGRADED";
    p.status = "One or more devices are faulted in response to persistent errors. Sufficient replicas exist for the "
               "pool to continue functioning in a degraded state.";
    p.action = "Replace the faulted device, or use 'zpool clear' to mark the device repaired.";
    return;
  }
  (*disk)["cksum"] = 1 + r.below(20);
  p.status = "One or more devices has experienced an unrecoverable error. An attempt was made to correct the "
             "error. Applications are unaffected.";
  p.action = "Determine if the device needs to be replaced, and clear the errors using 'zpool clear' or replace "
             "the device with 'zpool replace'.";
  if (!group) p.errors = "1 data errors, use '-v' for a list";
}

// An extra pool of a node: one of six layouts, some with errors (always
// when `faulty`, so that every cluster with extra pools has one).
Json extraPool(Rng& r, const std::string& name, bool faulty) {
  zfs::Pool p;
  p.name = name;
  int64_t size = 0;
  // Picks one of six layouts with fixed sizes in bytes; the layout draw comes before any disk
  // serial is drawn.
  switch (r.below(6)) {
    case 0:
      p.vdevs = {zfs::Group("mirror-0", "ONLINE", disks(r, 2, false))};
      size = 7999376588800LL;
      break;
    case 1:
      p.vdevs = {zfs::Group("raidz2-0", "ONLINE", disks(r, 6, false))};
      size = 47996259532800LL;
      break;
    case 2:
      p.vdevs = disks(r, 1, true);
      size = 1992864825344LL;
      break;
    case 3:
      p.vdevs = disks(r, 1, false);
      p.sections = {zfs::Section("logs", {zfs::Group("mirror-1", "ONLINE", disks(r, 2, true))})};
      size = 7999376588800LL;
      break;
    case 4:
      p.vdevs = {zfs::Group("mirror-0", "ONLINE", disks(r, 2, false))};
      p.sections = {zfs::Section("cache", disks(r, 1, true)), zfs::Section("spares", {zfs::Spare(diskPath(r, false))})};
      size = 7999376588800LL;
      break;
    default:
      p.vdevs = {zfs::Group("raidz1-0", "ONLINE", disks(r, 3, false))};
      p.sections = {zfs::Section("special", {zfs::Group("mirror-1", "ONLINE", disks(r, 2, true))})};
      size = 17997642596352LL;
      break;
  }
  // Rolls 0-9 fault a disk and 10-19 give checksum errors. A faulty pool rolls below 20, so it
  // always gets one of the two; otherwise about one pool in five does.
  int64_t roll = faulty ? r.below(20) : r.below(100);
  if (roll < 10) addFault(r, p, true);
  else if (roll < 20) addFault(r, p, false);
  // Only the scrub's hours (1-9), minutes (10-59) and one digit of the finish time are drawn; the
  // rest of the line is fixed.
  p.scan = "scrub repaired 0B in 0" + std::to_string(1 + r.below(9)) + ":" + std::to_string(10 + r.below(50)) +
           ":07 with 0 errors on Sun Sep  8 0" + std::to_string(r.below(10)) + ":42:08 2024";
  // Allocation is 5-84 hundredths of size. E.g. size 7999376588800 with draw 20 gives 79993765888
  // times 25, i.e. 1999844147200.
  int64_t alloc = size / 100 * (5 + r.below(80));
  return Json{{"name", name}, {"health", p.state}, {"size", size}, {"alloc", alloc}, {"free", size - alloc},
              {"frag", r.below(40)}, {"dedup", 1}, {"detail", zfs::Status(p)}};
}

// A fixed two-disk mirror named after the node. It takes no draws, so adding it does not shift the
// sequence.
Json rpool(const std::string& node) {
  zfs::Pool p;
  p.name = "rpool";
  p.vdevs = {zfs::Group("mirror-0", "ONLINE",
                        {zfs::Device("/dev/disk/by-id/nvme-SIM_" + node + "_A-part3"),
                         zfs::Device("/dev/disk/by-id/nvme-SIM_" + node + "_B-part3")})};
  p.scan = "scrub repaired 0B in 00:12:41 with 0 errors on Sun Sep  8 00:36:42 2024";
  return Json{{"name", "rpool"}, {"health", "ONLINE"}, {"size", 1920383410176LL}, {"alloc", 412316860416LL},
              {"free", 1508066549760LL}, {"frag", 7}, {"dedup", 1}, {"detail", zfs::Status(p)}};
}

}  // namespace

Json GenerateScenario(const GenerateOptions& o) {
  // The seed is scaled and incremented before use, so seed 0 starts the Rng at state 1.
  Rng r(o.seed * 0x2545F4914F6CDD1Dull + 1);
  // At least one node, which also keeps every i % nodes below defined.
  int nodes = std::max(1, o.nodes);
  Json s = Json::object();
  s["comment"] = "generated by pvesim generate --nodes " + std::to_string(nodes) + " --guests " +
                 std::to_string(o.guests) + " --tasks " + std::to_string(o.tasks) + " --zfs-pools " +
                 std::to_string(o.zfsPools) + " --seed " + std::to_string(o.seed);
  // Retention is 50 plus the average tasks per node, at least 50; e.g. 1000 tasks on 4 nodes gives
  // 300.
  s["settings"] = {{"task_retention", std::max<int64_t>(50, o.tasks / nodes + 50)}, {"stats_delay_seconds", 0}};

  Json nodeList = Json::array();
  for (int i = 1; i <= nodes; ++i) {
    // Odd-numbered nodes get 256 GiB and even ones 128 GiB, because i % 2 adds a second 128 before
    // the shift by 30.
    int64_t maxmem = (128LL + 128 * (i % 2)) << 30;
    nodeList.push_back({{"name", "pve" + std::to_string(i)},
                        {"status", "online"},
                        {"maxmem", maxmem},
                        {"mem", maxmem / 100 * (30 + r.below(50))},
                        {"maxcpu", 64}});
  }
  s["nodes"] = nodeList;
  s["storages"] = Json::array({
      {{"name", "local"}, {"type", "dir"}, {"content", "iso,vztmpl,backup"}},
      {{"name", "local-lvm"}, {"type", "lvmthin"}, {"content", "rootdir,images"}},
      {{"name", "local-zfs"}, {"type", "zfspool"}, {"content", "images,rootdir"}},
      {{"name", "ceph-rbd"}, {"type", "rbd"}, {"content", "images"}, {"shared", 1}},
      {{"name", "nfs-backup"}, {"type", "nfs"}, {"content", "backup"}, {"shared", 1}},
  });

  static const char* diskStores[] = {"local-lvm", "local-zfs", "ceph-rbd"};
  // Three of the six entries are empty, so about half of the first VM disks carry no I/O limit.
  static const char* limits[] = {"", "", "", ",mbps_rd=200,mbps_wr=150", ",iops_rd=4000,iops_wr=2000",
                                 ",mbps_rd=500,mbps_wr=500,iops_rd=10000,iops_wr=10000"};
  std::vector<GuestInfo> infos;
  Json guests = Json::array();
  std::vector<int64_t> excluded, excludedWithoutPool;
  Json replication = Json::array();
  for (int64_t i = 0; i < o.guests; ++i) {
    // vmids run consecutively from 100, and guest i is placed on pve(1 + i % nodes), round-robin.
    int64_t vmid = 100 + i;
    std::string id = std::to_string(vmid);
    std::string node = "pve" + std::to_string(1 + i % nodes);
    bool lxc = r.chance(15);
    // About 15% are containers. Templates come only from VMs, about 2% of them.
    bool tmpl = !lxc && r.chance(2);
    std::string store = diskStores[r.below(3)];
    Json cfg = Json::object();
    if (!lxc) {
      std::string hw = r.chance(60) ? "virtio-scsi-single" : "virtio-scsi-pci";
      bool scsi = r.chance(75);
      std::string bus = scsi ? "scsi" : "virtio";
      // 1024 shifted by 0 to 4, i.e. 1024 to 16384.
      int64_t mem = 1024LL << r.below(5);
      cfg["boot"] = "order=" + bus + "0;ide2;net0";
      cfg["cores"] = 1 + r.below(8);
      cfg["cpu"] = "x86-64-v2-AES";
      cfg["ide2"] = r.chance(30) ? "local:iso/debian-12.7.0-amd64-netinst.iso,media=cdrom,size=631M" : "none,media=cdrom";
      // Memory is a string three times in four and a number otherwise, so readers of the scenario
      // meet both forms.
      if (r.chance(75)) cfg["memory"] = std::to_string(mem);
      else cfg["memory"] = mem;
      // ctime rises by 60 per guest from a fixed base.
      cfg["meta"] = "creation-qemu=8.1.5,ctime=" + std::to_string(1700000000 + i * 60);
      cfg["name"] = (tmpl ? "tmpl-" : "vm-") + id;
      cfg["net0"] = "virtio=" + mac(r) + ",bridge=vmbr0,firewall=1";
      cfg["numa"] = 0;
      if (r.chance(50)) cfg["onboot"] = 1;
      if (r.chance(40)) cfg["agent"] = "1";
      cfg["ostype"] = "l26";
      // Templates name their first disk base- instead of vm-.
      std::string volume = store + ":" + (tmpl ? "base-" : "vm-") + id + "-disk-0";
      // Options come in a fixed order: discard, iothread (SCSI only), a limit set, then a size of
      // 8 to 128 G.
      std::string opts = std::string(r.chance(40) ? ",discard=on" : "") + (scsi && r.chance(30) ? ",iothread=1" : "") +
                         limits[r.below(6)] + ",size=" + std::to_string(8 << r.below(5)) + "G";
      cfg[bus + "0"] = volume + opts;
      // A quarter of VMs get a second disk of 50-499 G on the same bus and storage.
      if (r.chance(25)) cfg[bus + "1"] = store + ":vm-" + id + "-disk-1,size=" + std::to_string(50 + r.below(450)) + "G";
      cfg["scsihw"] = hw;
      cfg["smbios1"] = "uuid=" + uuid(r);
      cfg["sockets"] = 1;
      if (tmpl) cfg["template"] = 1;
      cfg["vmgenid"] = uuid(r);
    } else {
      cfg["arch"] = "amd64";
      cfg["cores"] = 1 + r.below(4);
      cfg["hostname"] = "ct-" + id;
      cfg["memory"] = 512LL << r.below(4);
      cfg["net0"] = "name=eth0,bridge=vmbr0,firewall=1,hwaddr=" + mac(r) + ",ip=dhcp,type=veth";
      if (r.chance(50)) cfg["onboot"] = 1;
      cfg["ostype"] = "debian";
      // Containers on local-zfs use subvol- volumes, and those elsewhere use vm-.
      std::string vol = store == "local-zfs" ? "subvol-" : "vm-";
      cfg["rootfs"] = store + ":" + vol + id + "-disk-0,size=" + std::to_string(4 << r.below(4)) + "G";
      if (r.chance(20)) cfg["mp0"] = store + ":" + vol + id + "-disk-1,mp=/srv,size=32G";
      cfg["swap"] = 512;
      cfg["unprivileged"] = 1;
    }
    // Templates are always stopped; other guests run 70% of the time.
    std::string status = tmpl ? "stopped" : (r.chance(70) ? "running" : "stopped");
    Json guest = {{"vmid", vmid}, {"node", node}, {"type", lxc ? "lxc" : "qemu"}, {"status", status}, {"config", cfg}};
    // About half the guests join a random pool.
    if (r.chance(50)) guest["pool"] = kResourcePools[r.below(3)];
    // About 8% are excluded from the all-guests job. Those without a pool are also handed to
    // backupJobs for the picked and paused jobs.
    if (r.chance(8)) {
      excluded.push_back(vmid);
      if (!guest.contains("pool")) excludedWithoutPool.push_back(vmid);
    }
    guests.push_back(guest);
    infos.push_back({vmid, node, lxc ? "lxc" : "qemu", tmpl});
    // Only guests on local-zfs can get a replication job, targeting the node after their own in
    // the round-robin order.
    if (store == "local-zfs" && r.chance(10)) {
      Json job = {{"id", id + "-0"}, {"target", "pve" + std::to_string(1 + (i + 1) % nodes)}, {"schedule", "*/15"}};
      // Kinds 0 and 3 leave the rate unset. Kind 1 gives an integer 10-99, and kind 2 a float from
      // 2.5 to 50 in steps of 2.5.
      int64_t kind = r.below(4);
      if (kind == 1) job["rate"] = 10 + r.below(90);
      else if (kind == 2) job["rate"] = 2.5 * static_cast<double>(1 + r.below(20));
      // The first replication job made is always disabled.
      if (replication.empty()) job["disable"] = 1;
      if (r.chance(20)) job["comment"] = "replica of " + id;
      replication.push_back(job);
    }
  }
  s["guests"] = guests;

  static const char* qemuTypes[] = {"qmclone", "qmcreate", "qmrestore", "qmstart", "qmstop", "qmshutdown",
                                    "qmigrate", "qmconfig", "vzdump", "qmsnapshot"};
  static const char* lxcTypes[] = {"vzclone", "vzcreate", "vzrestore", "vzstart", "vzstop", "vzdump"};
  Json tasks = Json::array();
  int64_t start = 1726000000;
  for (int64_t k = 0; k < o.tasks; ++k) {
    // Each start is 1-60 seconds after the last one, so tasks come out in start order.
    start += 1 + r.below(60);
    Json t;
    // With no guests every task is a node task; otherwise about 5% are.
    if (infos.empty() || r.chance(5)) {
      t = {{"node", "pve" + std::to_string(1 + r.below(nodes))}, {"type", r.chance(50) ? "aptupdate" : "srvreload"},
           {"id", r.chance(50) ? "" : "networking"}};
    } else {
      const GuestInfo& g = infos[static_cast<size_t>(r.below(static_cast<int64_t>(infos.size())))];
      // The task type list is chosen by the guest's type, so container tasks never get a VM-only
      // type.
      std::string type = g.type == "lxc" ? lxcTypes[r.below(6)] : qemuTypes[r.below(10)];
      t = {{"node", g.node}, {"type", type}, {"id", std::to_string(g.vmid)}};
    }
    t["user"] = r.chance(80) ? "root@pam" : "automation@pve!ci";
    t["starttime"] = start;
    // Each task lasts 1 to 900 seconds, and about 5% end with the fixed failure text.
    t["endtime"] = start + 1 + r.below(900);
    t["status"] = r.chance(95) ? "OK" : "command 'qm start' failed: exit code 1";
    tasks.push_back(t);
  }
  s["tasks"] = tasks;
  s["options"] = {{"bwlimit", "clone=51200,default=102400"}, {"keyboard", "de"}, {"console", "html5"}};
  s["replication"] = replication;
  s["backup_jobs"] = backupJobs(r, excluded, excludedWithoutPool);
  Json zfsPools = Json::object();
  for (int i = 1; i <= nodes; ++i) {
    std::string n = "pve" + std::to_string(i);
    Json pools = Json::array();
    // Every node gets rpool when zfsPools is at least 1, plus zfsPools - 1 extra pools named
    // tank1, tank2 and so on. Only tank1 on pve1 is forced to be faulty.
    if (o.zfsPools > 0) pools.push_back(rpool(n));
    for (int k = 1; k < o.zfsPools; ++k) pools.push_back(extraPool(r, "tank" + std::to_string(k), i == 1 && k == 1));
    zfsPools[n] = pools;
  }
  s["zfs"] = zfsPools;
  s["units"] = Json::array({{{"name", "pvestatd.service"}}, {{"name", "pveproxy.service"}}, {{"name", "pvedaemon.service"}}});
  return s;
}

// Every argv element from index 0 is taken as an option name followed by its value, so callers
// pass the options alone.
int RunGenerate(int argc, char** argv) {
  GenerateOptions o;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // Help is honoured wherever it appears, unless an earlier argument has already failed.
    if (a == "-h" || a == "--help") {
      std::cout << "usage: pvesim generate [--nodes N] [--guests N] [--tasks N] [--zfs-pools N] [--seed N] > scenario.json\n";
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "pvesim generate: " << a << " needs a value\n";
      return 2;
    }
    std::string v = argv[++i];
    int64_t n = 0;
    auto res = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must parse as a non-negative number. Trailing text such as 12x, a minus sign
    // or an overflow each end with status 2.
    if (res.ec != std::errc() || res.ptr != v.data() + v.size() || n < 0) {
      std::cerr << "pvesim generate: " << a << " needs a whole number, not '" << v << "'\n";
      return 2;
    }
    // Nodes are clamped to 1-1000 and zfs pools to at most 100. Guests are capped so that the last
    // vmid, counted from 100, stays within the 999999999 that parseVmid allows. Tasks and seed are
    // taken as given.
    if (a == "--nodes") o.nodes = static_cast<int>(std::clamp<int64_t>(n, 1, 1000));
    else if (a == "--guests") o.guests = std::min<int64_t>(n, 999999999 - 100);
    else if (a == "--tasks") o.tasks = n;
    else if (a == "--zfs-pools") o.zfsPools = static_cast<int>(std::min<int64_t>(n, 100));
    else if (a == "--seed") o.seed = static_cast<uint64_t>(n);
    else {
      std::cerr << "pvesim generate: unknown argument '" << a << "'\n";
      return 2;
    }
  }
  std::cout << GenerateScenario(o).dump() << "\n";
  // Status 1 reports that writing the document to standard output failed.
  return std::cout.good() ? 0 : 1;
}

}  // namespace pvesim
