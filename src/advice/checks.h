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
  }
  base::Result<std::vector<Finding>> Run(std::stop_token stop, proxmox::Cluster& cluster) const override;
  Questions Asks() const override;
};

class ZFSHealth final : public Declared<ZFSHealth> {
 public:
  ZFSHealth();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
  }
  base::Result<std::vector<Finding>> Run(std::stop_token stop, proxmox::Cluster& cluster) const override;
  Questions Asks() const override;
  // The findings of one node's pools.
  base::Result<std::vector<Finding>> findingsOfNode(std::stop_token stop, proxmox::Cluster& cluster,
                                                    const std::string& node) const;
};

class ZFSRedundancy final : public Declared<ZFSRedundancy> {
 public:
  ZFSRedundancy();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
  }
  base::Result<std::vector<Finding>> Run(std::stop_token stop, proxmox::Cluster& cluster) const override;
  Questions Asks() const override;
};

class MemoryOvercommit final : public Declared<MemoryOvercommit> {
 public:
  MemoryOvercommit();
  template <class V>
  void Fields(V&& v) {
    Base::Fields(v);
    v("max_percent", MaxPercent);
  }
  base::Result<std::vector<Finding>> Run(std::stop_token stop, proxmox::Cluster& cluster) const override;
  base::Status Validate() const override;
  Questions Asks() const override;

  int64_t MaxPercent = 85;  // highest promised share of a node's memory without a finding
};

}  // namespace detail

// "VM 101 (web01) auf node2": the guest as a list entry names it, completed
// from its full record of the guest list (an empty record when there is none).
std::string describe(const proxmox::Guest& guest, const proxmox::Guest& full);

// What is wrong with a pool, in one line; "auffällig" when nothing can be named.
std::string poolFault(const proxmox::ZFSStatus& status);

// The part of a device path after its last "/".
std::string_view shortDeviceName(std::string_view device);

// "%.1f GiB".
std::string gib(int64_t bytes);

// The ZFS checks ask only for what Proxmox VE can answer: nodes that are
// online with a name it hands out, and pools with a name its API accepts.
bool asksNode(const proxmox::Node& node);
bool validPoolName(std::string_view pool);

}  // namespace korvane::advice
