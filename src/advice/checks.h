#pragma once
// The six check records and what they share. Internal to the advice module;
// tests include it to reach the helpers that name guests and pools.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "advice/advice.h"
#include "base/error.h"
#include "decode/decode.h"
#include "decode/registry.h"
#include "mode/mode.h"
#include "proxmox/client.h"

namespace korvane::advice {

// Embedded in every check: everything but Run. Each record lists its YAML
// keys once in Fields; decoding and the strict option check both walk it.
class Base : public Check {
 public:
  explicit Base(std::string checkName) : CheckMode(mode::Mode::Report()), name(std::move(checkName)) {}

  const mode::Mode& Mode() const override { return CheckMode; }
  const std::string& Name() const override { return name; }
  // Checks only look: enforce is refused.
  base::Status Validate() const override;

  template <class V>
  void Fields(V&& v) {
    v("mode", CheckMode);
  }

  // Lenient decoding of a mapping into the concrete record.
  virtual base::Status decodeFields(const YAML::Node& node) = 0;
  // The record's YAML keys, in declaration order.
  virtual std::vector<std::string> optionNames() = 0;
  // A bare mode, for the registry's decoding.
  void setMode(mode::Mode mode) override { CheckMode = std::move(mode); }

  mode::Mode CheckMode;

 protected:
  std::string name;
};

// Ties a record's Fields declaration to the hooks above.
template <class Self>
using Declared = decode::Declared<Self, Base>;

// The check records themselves; the registry in advice.cpp makes them.
namespace detail {

class BackupCoverage final : public Declared<BackupCoverage> {
 public:
  BackupCoverage();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
    v("ignore", Ignore);
  }
  base::Result<std::vector<Finding>> Run(std::stop_token stop, proxmox::Cluster& cluster) const override;
  Questions Asks() const override;
  // One finding per VMID of Ignore that the guest list lacks, ascending.
  std::vector<Finding> staleIgnores(const std::vector<proxmox::Guest>& guests) const;

  std::vector<int64_t> Ignore;  // VMIDs left without backup on purpose
};

class BandwidthLimits final : public Declared<BandwidthLimits> {
 public:
  BandwidthLimits();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
  }
  base::Result<std::vector<Finding>> Run(std::stop_token stop, proxmox::Cluster& cluster) const override;
  Questions Asks() const override;
};

class ReplicationRate final : public Declared<ReplicationRate> {
 public:
  ReplicationRate();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
    v("ignore", Ignore);
  }
  base::Result<std::vector<Finding>> Run(std::stop_token stop, proxmox::Cluster& cluster) const override;
  Questions Asks() const override;

  std::vector<std::string> Ignore;  // job ids left unthrottled on purpose
};

class ZFSHealth final : public Declared<ZFSHealth> {
 public:
  ZFSHealth();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
    v("ignore", Ignore);
  }
  base::Result<std::vector<Finding>> Run(std::stop_token stop, proxmox::Cluster& cluster) const override;
  Questions Asks() const override;
  // The findings of one node's pools.
  base::Result<std::vector<Finding>> findingsOfNode(std::stop_token stop, proxmox::Cluster& cluster,
                                                    const std::string& node) const;

  std::vector<std::string> Ignore;  // pools not looked at: "tank" on every node, "node1/tank" on one
};

class ZFSRedundancy final : public Declared<ZFSRedundancy> {
 public:
  ZFSRedundancy();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
    v("ignore", Ignore);
  }
  base::Result<std::vector<Finding>> Run(std::stop_token stop, proxmox::Cluster& cluster) const override;
  Questions Asks() const override;

  std::vector<std::string> Ignore;  // pools without redundancy on purpose, as for zfs_health
};

class MemoryOvercommit final : public Declared<MemoryOvercommit> {
 public:
  MemoryOvercommit();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
    v("max_percent", MaxPercent);
    v("ignore", Ignore);
  }
  base::Result<std::vector<Finding>> Run(std::stop_token stop, proxmox::Cluster& cluster) const override;
  base::Status Validate() const override;
  Questions Asks() const override;

  int64_t MaxPercent = 85;  // highest promised share of a node's memory without a finding
  std::vector<std::string> Ignore;  // node names
};

}  // namespace detail

// The fixed parts of one kind of finding: its texts and how urgent it is.
// Each check keeps its kinds beside each other, so that the table of
// severities lives in the checks' own code.
struct FindingKind {
  std::string_view Why;
  std::string_view Action;
  advice::Severity Severity;
};

// A finding of check about subject and object, of the given kind.
Finding makeFinding(const std::string& check, std::string subject, const FindingKind& kind, Object object);

// The objects findings are about.
Object guestObject(int64_t vmid, std::string node);
Object poolObject(std::string node, std::string pool);
Object nodeObject(std::string node, std::vector<std::string> pools = {});
Object replicationObject(std::vector<std::string> jobs);
Object clusterObject();

// Whether an ignore list of the ZFS checks names the pool: by its name
// alone (every node) or as "node/pool".
bool poolIgnored(const std::vector<std::string>& ignore, const std::string& node, const std::string& pool);

// "VM 101 (web01) auf node2": the guest as a list entry names it, completed
// from its full record of the guest list (an empty record when there is none),
// made safe for a terminal and a mail (base::SafeText).
std::string describe(const proxmox::Guest& guest, const proxmox::Guest& full);

// What is wrong with a pool, in one line; "auffällig" when nothing can be named.
std::string poolFault(const proxmox::ZFSStatus& status);

// The part of a device path after its last "/".
std::string_view shortDeviceName(std::string_view device);

// The error of a check that saw the stop between guests or jobs: on a large
// cluster a pass takes long, and a stop must not wait for it.
base::Error cutOff();

// "%.1f GiB".
std::string gib(int64_t bytes);

// The ZFS checks ask only for what Proxmox VE can answer: nodes that are
// online with a name it hands out, and pools with a name its API accepts.
bool asksNode(const proxmox::Node& node);
bool validPoolName(std::string_view pool);

}  // namespace korvane::advice
