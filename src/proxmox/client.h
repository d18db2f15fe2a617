#pragma once
// What the program sees of a Proxmox VE cluster: records, predicates, and the
// Client interface that LocalClient (pvesh) and APIClient (REST) implement.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace korvane::proxmox {

// Guest kind, also the kind segment of paths: "qemu" or "lxc".
using Kind = std::string;
inline const Kind kQemu = "qemu";
inline const Kind kLxc = "lxc";

// A JSON value as received, unparsed; empty exactly when the key was missing.
using RawJSON = std::string;

// Markers in a record's Fields: the decoder keeps a RawText field as the JSON
// text received, and reads a Properties field from a property string
// "clone=51200,default=102400" (or an object) into names and raw values.
struct RawText {
  RawJSON& Text;
};
struct Properties {
  std::map<std::string, RawJSON>& Values;
};

// Guest configuration: key to value text (also the shape of a write).
using ConfigMap = std::map<std::string, std::string>;

// The key of a write that names the keys to remove, comma-separated.
inline const std::string kDeleteField = "delete";

// What Proxmox VE itself hands out. Node names and guest numbers become path
// segments of requests and commands: anything else (a "..", a "-100") would
// name another path, so records that carry it are refused.
// A node name is a host name label: 1 to 63 letters, digits and inner hyphens.
bool ValidNodeName(std::string_view name);
// A guest number lies between 100 and 999999999.
bool ValidVMID(int64_t vmid);

struct Guest {
  int64_t VMID = 0;
  std::string Node;
  std::string Name;
  proxmox::Kind Kind;
  int64_t MaxMem = 0;
  std::string Status;
  int64_t Template = 0;
  std::string Pool;  // the resource pool, empty when in none

  bool Running() const { return Status == "running" && Template == 0; }

  // The JSON keys of the record, as the decoder walks them.
  template <class V>
  void Fields(V&& v) {
    v("vmid", VMID);
    v("node", Node);
    v("name", Name);
    v("type", Kind);
    v("maxmem", MaxMem);
    v("status", Status);
    v("template", Template);
    v("pool", Pool);
  }
};

// What names a listed guest, and all that the comparison of the guest list
// with the known guests takes of it: the guest list read often is decoded
// into these, not into whole records.
struct GuestRef {
  int64_t VMID = 0;
  std::string Node;
  proxmox::Kind Kind;

  // The JSON keys of the record, as the decoder walks them.
  template <class V>
  void Fields(V&& v) {
    v("vmid", VMID);
    v("node", Node);
    v("type", Kind);
  }
};

struct Node {
  std::string Name;
  std::string Status;
  int64_t MaxMem = 0;
  int64_t Mem = 0;

  bool Online() const { return Status == "online"; }

  // The JSON keys of the record, as the decoder walks them.
  template <class V>
  void Fields(V&& v) {
    v("node", Name);
    v("status", Status);
    v("maxmem", MaxMem);
    v("mem", Mem);
  }
};

struct Task {
  std::string UPID;
  std::string Node;
  std::string Type;
  std::string ID;
  std::string Status;
  int64_t EndTime = 0;

  bool Finished() const { return EndTime > 0 && Status == "OK"; }
  // ID as a base-10 integer (optional sign, digits only) that is a ValidVMID.
  std::optional<int64_t> VMID() const;

  // The JSON keys of the record, as the decoder walks them.
  template <class V>
  void Fields(V&& v) {
    v("upid", UPID);
    v("node", Node);
    v("type", Type);
    v("id", ID);
    v("status", Status);
    v("endtime", EndTime);
  }
};

struct Storage {
  std::string Name;
  std::string Type;
  std::string Content;

  bool HoldsGuests() const;

  // The JSON keys of the record, as the decoder walks them.
  template <class V>
  void Fields(V&& v) {
    v("storage", Name);
    v("type", Type);
    v("content", Content);
  }
};

struct ZFSPool {
  std::string Name;
  std::string Health;
  int64_t Size = 0;
  int64_t Alloc = 0;
  int64_t Free = 0;

  // The JSON keys of the record, as the decoder walks them.
  template <class V>
  void Fields(V&& v) {
    v("name", Name);
    v("health", Health);
    v("size", Size);
    v("alloc", Alloc);
    v("free", Free);
  }
};

// Error counters arrive as integers, but Proxmox VE turns "1.2K" into 1.2
// and may leave them out: they are kept as numbers with fractions.
struct ZFSVdev {
  std::string Name;
  std::string State;
  double Read = 0;
  double Write = 0;
  double Cksum = 0;
  int64_t Leaf = 0;
  std::vector<ZFSVdev> Children;

  bool IsLeaf() const { return Leaf == 1; }
  bool Faulty() const { return Read > 0 || Write > 0 || Cksum > 0; }

  // The JSON keys of the record, as the decoder walks them.
  template <class V>
  void Fields(V&& v) {
    v("name", Name);
    v("state", State);
    v("read", Read);
    v("write", Write);
    v("cksum", Cksum);
    v("leaf", Leaf);
    v("children", Children);
  }
};

struct ZFSStatus {
  std::string Name;
  std::string State;
  std::string Errors;
  std::string Status;
  std::string Scan;
  std::vector<ZFSVdev> Children;

  std::vector<ZFSVdev> FaultyDevices() const;
  bool Healthy() const;
  // Some group of the pool's own vdev tree is a mirror, RAID-Z or dRAID.
  bool Redundant() const;

  // The JSON keys of the record, as the decoder walks them.
  template <class V>
  void Fields(V&& v) {
    v("name", Name);
    v("state", State);
    v("errors", Errors);
    v("status", Status);
    v("scan", Scan);
    v("children", Children);
  }
};

struct ReplicationJob {
  std::string ID;
  int64_t Guest = 0;
  std::string Source;
  std::string Target;
  std::string Schedule;
  RawJSON Rate;
  RawJSON Disable;  // 1 when switched off, mostly absent

  bool Limited() const { return !Rate.empty(); }
  // disable is set to something other than 0 or false.
  bool Disabled() const;

  // The JSON keys of the record, as the decoder walks them.
  template <class V>
  void Fields(V&& v) {
    v("id", ID);
    v("guest", Guest);
    v("source", Source);
    v("target", Target);
    v("schedule", Schedule);
    v("rate", RawText{Rate});
    v("disable", RawText{Disable});
  }
};

// Which guests a backup job selects, its guest lists read into sets: a
// cluster of many guests asks this once per guest and job.
struct BackupSelection {
  bool All = false;
  std::string Node;  // with All: only this node's guests, when set
  bool Listed = false;  // vmid given: its guests, the pool does not count
  std::unordered_set<int64_t> VMIDs;
  std::string Pool;
  std::unordered_set<int64_t> Excluded;

  bool Selects(const Guest& guest) const;
};

// A backup job of the data center and the guests it selects. Proxmox VE
// keeps the flags as numbers and the guest lists as comma-separated texts;
// other spellings (true, "1", a bare number) are read the same way.
struct BackupJob {
  std::string ID;
  RawJSON Enabled;  // 0 switches the job off; absent means on
  RawJSON All;  // 1 selects every guest (of node, when set)
  std::string Node;
  RawJSON VMID;  // "100,101"
  std::string Pool;  // the guests of this resource pool
  RawJSON Exclude;  // "102,103", taken out of the selection

  bool IsEnabled() const;
  // With all: every guest, only those on node when node is set; otherwise the
  // guests in vmid or, without vmid, those in pool; never one in exclude.
  bool Selects(const Guest& guest) const;
  // The selection read once from the raw texts, for deciding many guests.
  BackupSelection Selection() const;

  // The JSON keys of the record, as the decoder walks them.
  template <class V>
  void Fields(V&& v) {
    v("id", ID);
    v("enabled", RawText{Enabled});
    v("all", RawText{All});
    v("node", Node);
    v("vmid", RawText{VMID});
    v("pool", Pool);
    v("exclude", RawText{Exclude});
  }
};

struct Options {
  // bwlimit: operation name (or "default") to raw value. Proxmox VE sends it
  // as a property string "clone=51200,default=102400"; an object is accepted too.
  std::map<std::string, RawJSON> BandwidthLimits;

  bool HasBandwidthLimit(const std::string& operation) const;

  // The JSON keys of the record, as the decoder walks them.
  template <class V>
  void Fields(V&& v) {
    v("bwlimit", Properties{BandwidthLimits});
  }
};

// The reads of the cluster that the advice checks use, each written once:
// X(Operation, Answer, Parameters, Arguments). Parameters follow the stop
// token; Arguments name them again for a call. Cluster declares them, and a
// wrapper of Cluster (the advice checks' memo) is made from the same list.
// The not-backed-up list counts every job, also those switched off; the
// jobs themselves tell which guests a live job covers.
#define KORVANE_PROXMOX_CLUSTER_READS(X)                                                        \
  X(ListGuests, std::vector<proxmox::Guest>, (), ())                                            \
  X(Nodes, std::vector<proxmox::Node>, (), ())                                                  \
  X(NotBackedUp, std::vector<proxmox::Guest>, (), ())                                           \
  X(BackupJobs, std::vector<proxmox::BackupJob>, (), ())                                        \
  X(GetOptions, proxmox::Options, (), ())                                                       \
  X(ReplicationJobs, std::vector<proxmox::ReplicationJob>, (), ())                              \
  X(ZFSPoolStatus, proxmox::ZFSStatus, (const std::string& node, const std::string& pool), (node, pool)) \
  X(ZFSPools, std::vector<proxmox::ZFSPool>, (const std::string& node), (node))

// The parameter list of a read: the stop token, then the read's own.
#define KORVANE_PROXMOX_PARAMETERS(...) std::stop_token stop __VA_OPT__(, ) __VA_ARGS__
// The argument list of a call of a read: the stop token, then the read's own.
#define KORVANE_PROXMOX_ARGUMENTS(...) stop __VA_OPT__(, ) __VA_ARGS__

#define KORVANE_PROXMOX_DECLARE_READ(Operation, Answer, Parameters, Arguments) \
  virtual base::Result<Answer> Operation(KORVANE_PROXMOX_PARAMETERS Parameters) = 0;

// The read-only part of the client that the advice checks use.
class Cluster {
 public:
  virtual ~Cluster() = default;
  KORVANE_PROXMOX_CLUSTER_READS(KORVANE_PROXMOX_DECLARE_READ)
};

#undef KORVANE_PROXMOX_DECLARE_READ

// Every operation of the cluster; both implementations are safe for calls
// from several threads at once.
class Client : public Cluster {
 public:
  // The guest list as ListGuests gives it (guests of kind qemu or lxc, in
  // order), each guest only by number, node and kind. The transports decode
  // nothing else of it; this default takes it from ListGuests.
  virtual base::Result<std::vector<GuestRef>> ListGuestRefs(std::stop_token stop);
  virtual base::Result<ConfigMap> GuestConfig(std::stop_token stop, const std::string& node,
                                              const Kind& kind, int64_t vmid) = 0;
  // The cluster's task list in the order received, without the tasks that
  // ended at or before endedAfter (a Unix time; running tasks stay, 0 keeps
  // all). The watcher passes its mark: it never looks at older tasks, and a
  // long list then costs no memory for them.
  virtual base::Result<std::vector<Task>> RecentTasks(std::stop_token stop, int64_t endedAfter) = 0;
  virtual base::Result<std::vector<Storage>> Storages(std::stop_token stop) = 0;
  // Sets every key of fields in one request. A "digest" key is passed on
  // like any other field, so the cluster refuses the write when the
  // configuration changed since it was read; so is a "delete" key
  // (kDeleteField), whose comma-separated keys the cluster removes: the
  // form field delete=KEY1,KEY2 over REST, -delete KEY1,KEY2 for pvesh.
  virtual base::Status UpdateGuestConfig(std::stop_token stop, const std::string& node,
                                         const Kind& kind, int64_t vmid, const ConfigMap& fields) = 0;
};

// The names of the cluster's nodes, sorted.
base::Result<std::vector<std::string>> NodeNames(std::stop_token stop, Cluster& cluster);

// Keeps guests of kind "qemu" or "lxc", in order.
std::vector<Guest> onlyKnownKinds(std::vector<Guest> guests);
std::vector<GuestRef> onlyKnownKinds(std::vector<GuestRef> guests);

// "/nodes/<node>/<kind>/<vmid>/config".
std::string guestPath(const std::string& node, const Kind& kind, int64_t vmid);

// Raw JSON values to texts: strings their content, null empty, numbers their
// literal as written, anything else its JSON text.
ConfigMap decodeConfig(const std::map<std::string, RawJSON>& raw);

}  // namespace korvane::proxmox
