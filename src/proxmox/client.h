#pragma once
// What the program sees of a Proxmox VE cluster: records, predicates, and the
// Client interface that LocalClient (pvesh) and APIClient (REST) implement.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::proxmox {

// Guest kind, also the kind segment of paths: "qemu" or "lxc".
using Kind = std::string;
inline const Kind kQemu = "qemu";
inline const Kind kLxc = "lxc";

// A JSON value as received, unparsed; empty exactly when the key was missing.
using RawJSON = std::string;

// Guest configuration: key to value text (also the shape of a write).
using ConfigMap = std::map<std::string, std::string>;

// What Proxmox VE itself hands out. Node names and guest numbers become path
// segments of requests and commands: anything else (a "..", a "-100") would
// name another path, so records that carry it are refused.
// A node name is a host name label: 1 to 63 letters, digits and inner hyphens.
bool ValidNodeName(std::string_view name);
// A guest number lies between 100 and 999999999.
bool ValidVMID(int64_t vmid);

struct Guest {
  int64_t VMID = 0;      // vmid
  std::string Node;      // node
  std::string Name;      // name
  proxmox::Kind Kind;    // type
  int64_t MaxMem = 0;    // maxmem
  std::string Status;    // status
  int64_t Template = 0;  // template
  std::string Pool;      // pool: the resource pool, empty when in none

  bool Running() const { return Status == "running" && Template == 0; }
};

struct Node {
  std::string Name;    // node
  std::string Status;  // status
  int64_t MaxMem = 0;  // maxmem
  int64_t Mem = 0;     // mem

  bool Online() const { return Status == "online"; }
};

struct Task {
  std::string UPID;     // upid
  std::string Node;     // node
  std::string Type;     // type
  std::string ID;       // id
  std::string Status;   // status
  int64_t EndTime = 0;  // endtime

  bool Finished() const { return EndTime > 0 && Status == "OK"; }
  // ID as a base-10 integer (optional sign, digits only) that is a ValidVMID.
  std::optional<int64_t> VMID() const;
};

struct Storage {
  std::string Name;     // storage
  std::string Type;     // type
  std::string Content;  // content

  bool HoldsGuests() const;
};

struct ZFSPool {
  std::string Name;    // name
  std::string Health;  // health
  int64_t Size = 0;    // size
  int64_t Alloc = 0;   // alloc
  int64_t Free = 0;    // free
};

// Error counters arrive as integers, but Proxmox VE turns "1.2K" into 1.2
// and may leave them out: they are kept as numbers with fractions.
struct ZFSVdev {
  std::string Name;   // name
  std::string State;  // state
  double Read = 0;    // read
  double Write = 0;   // write
  double Cksum = 0;   // cksum
  int64_t Leaf = 0;   // leaf
  std::vector<ZFSVdev> Children;

  bool IsLeaf() const { return Leaf == 1; }
  bool Faulty() const { return Read > 0 || Write > 0 || Cksum > 0; }
};

struct ZFSStatus {
  std::string Name;    // name
  std::string State;   // state
  std::string Errors;  // errors
  std::string Status;  // status
  std::string Scan;    // scan
  std::vector<ZFSVdev> Children;

  std::vector<ZFSVdev> FaultyDevices() const;
  bool Healthy() const;
  // Some group of the pool's own vdev tree is a mirror, RAID-Z or dRAID.
  bool Redundant() const;
};

struct ReplicationJob {
  std::string ID;        // id
  int64_t Guest = 0;     // guest
  std::string Source;    // source
  std::string Target;    // target
  std::string Schedule;  // schedule
  RawJSON Rate;          // rate
  RawJSON Disable;       // disable: 1 when switched off, mostly absent

  bool Limited() const { return !Rate.empty(); }
  // disable is set to something other than 0 or false.
  bool Disabled() const;
};

// A backup job of the data center and the guests it selects. Proxmox VE
// keeps the flags as numbers and the guest lists as comma-separated texts;
// other spellings (true, "1", a bare number) are read the same way.
struct BackupJob {
  std::string ID;    // id
  RawJSON Enabled;   // enabled: 0 switches the job off; absent means on
  RawJSON All;       // all: 1 selects every guest (of node, when set)
  std::string Node;  // node
  RawJSON VMID;      // vmid: "100,101"
  std::string Pool;  // pool: the guests of this resource pool
  RawJSON Exclude;   // exclude: "102,103", taken out of the selection

  bool IsEnabled() const;
  // With all: every guest, only those on node when node is set; otherwise the
  // guests in vmid or, without vmid, those in pool; never one in exclude.
  bool Selects(const Guest& guest) const;
};

struct Options {
  // bwlimit: operation name (or "default") to raw value. Proxmox VE sends it
  // as a property string "clone=51200,default=102400"; an object is accepted too.
  std::map<std::string, RawJSON> BandwidthLimits;

  bool HasBandwidthLimit(const std::string& operation) const;
};

// The read-only part of the client that the advice checks use.
class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual base::Result<std::vector<Guest>> ListGuests(std::stop_token stop) = 0;
  virtual base::Result<std::vector<Node>> Nodes(std::stop_token stop) = 0;
  virtual base::Result<std::vector<Guest>> NotBackedUp(std::stop_token stop) = 0;
  // The not-backed-up list counts every job, also those switched off; the
  // jobs themselves tell which guests a live job covers.
  virtual base::Result<std::vector<BackupJob>> BackupJobs(std::stop_token stop) = 0;
  virtual base::Result<Options> GetOptions(std::stop_token stop) = 0;
  virtual base::Result<std::vector<ReplicationJob>> ReplicationJobs(std::stop_token stop) = 0;
  virtual base::Result<ZFSStatus> ZFSPoolStatus(std::stop_token stop, const std::string& node,
                                                const std::string& pool) = 0;
  virtual base::Result<std::vector<ZFSPool>> ZFSPools(std::stop_token stop, const std::string& node) = 0;
};

// Every operation of the cluster; both implementations are safe for calls
// from several threads at once.
class Client : public Cluster {
 public:
  virtual base::Result<ConfigMap> GuestConfig(std::stop_token stop, const std::string& node,
                                              const Kind& kind, int64_t vmid) = 0;
  // The cluster's task list in the order received, without the tasks that
  // ended at or before endedAfter (a Unix time; running tasks stay, 0 keeps
  // all). The watcher passes its mark: it never looks at older tasks, and a
  // long list then costs no memory for them.
  virtual base::Result<std::vector<Task>> RecentTasks(std::stop_token stop, int64_t endedAfter) = 0;
  virtual base::Result<std::vector<Storage>> Storages(std::stop_token stop) = 0;
  // Sets every key of fields in one request; nothing is deleted. A "digest"
  // key is passed on like any other field, so the cluster refuses the write
  // when the configuration changed since it was read.
  virtual base::Status UpdateGuestConfig(std::stop_token stop, const std::string& node,
                                         const Kind& kind, int64_t vmid, const ConfigMap& fields) = 0;
};

// Keeps guests of kind "qemu" or "lxc", in order.
std::vector<Guest> onlyKnownKinds(std::vector<Guest> guests);

// "/nodes/<node>/<kind>/<vmid>/config".
std::string guestPath(const std::string& node, const Kind& kind, int64_t vmid);

// Raw JSON values to texts: strings their content, null empty, numbers their
// literal as written, anything else its JSON text.
ConfigMap decodeConfig(const std::map<std::string, RawJSON>& raw);

}  // namespace korvane::proxmox
