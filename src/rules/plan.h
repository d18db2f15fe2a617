#pragma once
// The change plan: one pass of the rules over one guest. Rules see the
// guest's disks, network cards and values through it and change the guest
// only through it, so nothing present is ever overwritten and only a rule in
// mode enforce writes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "limits/limits.h"
#include "proxmox/client.h"

namespace korvane::rules {

// Status of a note.
inline const std::string kGeschrieben = "geschrieben";    // in Fields, will be written
inline const std::string kGemeldet = "gemeldet";          // only reported
inline const std::string kUebersprungen = "übersprungen";  // not acted on; Context says why

struct Note {
  std::string Rule;     // io_limits ... net_rate
  std::string Key;      // scsi0, net0, agent, startup
  std::string Change;   // key=value pieces joined with ","; empty when skipped
  std::string Context;  // "profil <place>" for io_limits, the reason when skipped
  std::string Status;   // kGeschrieben, kGemeldet or kUebersprungen

  bool operator==(const Note&) const = default;
};

// Storage name -> profile and the text of its place in the configuration
// ("pools.local-zfs", "nodes.pve1.defaults", "defaults").
using Profiles = std::function<std::pair<limits::Profile, std::string>(const std::string& storage)>;

// Options for one disk (key, value), each key once.
using DiskOption = std::pair<std::string, std::string>;
using DiskOptions = std::vector<DiskOption>;

class Rule;

class Plan {
 public:
  const std::string& Node() const { return node_; }
  const proxmox::Kind& Kind() const { return kind_; }
  int64_t VMID() const { return vmid_; }

  // The current configuration value (changed by earlier enforced rules).
  std::optional<std::string> Value(std::string_view key) const;
  // Whether the key is present with exactly this value; Value without a copy.
  bool ValueIs(std::string_view key, std::string_view value) const;
  // The guest's disks without CD-ROM drives, ascending by key in byte order.
  const std::vector<limits::Disk>& Disks() const { return disks_; }
  // Configuration key -> complete new value, for every enforced change.
  const proxmox::ConfigMap& Fields() const;
  const std::vector<Note>& Notes() const { return notes_; }
  // The profile for a storage and its place; looked up once per storage.
  const std::pair<limits::Profile, std::string>& Profile(const std::string& storage) const;
  // Network card keys (net followed by digits), ascending in byte order.
  std::vector<std::string> Networks() const;

  void Skip(std::string_view rule, std::string_view key, std::string_view reason);
  // Sets a whole value when the key is absent.
  void SetValue(const Rule& rule, const std::string& key, const std::string& value);
  // Appends property=value to a comma-separated value unless the property is there.
  void SetProperty(const Rule& rule, const std::string& key, std::string_view property, std::string_view value);
  // Adds the options the disk lacks; disk is one of Disks().
  void AddDiskOptions(const Rule& rule, const limits::Disk& disk, std::span<const DiskOption> options,
                      std::string context);

 private:
  friend Plan NewPlan(std::string node, proxmox::Kind kind, int64_t vmid, proxmox::ConfigMap config,
                      Profiles profiles);
  Plan() = default;

  static bool isEnforce(const Rule& rule);
  // Notes a change by the rule; its status, kGeschrieben when the rule enforces.
  const std::string& record(const Rule& rule, const std::string& key, std::string&& change, std::string&& context);
  // Whether the key is one of disks_.
  bool isDisk(std::string_view key) const;
  // A key's current value (changed by enforced writes; nullptr when absent)
  // and its place in fields_.
  struct Slot {
    bool disk;
    proxmox::ConfigMap::iterator field;  // lower_bound of the key in fields_
    const std::string* value;
  };
  Slot lookup(const std::string& key) const;
  // Sets the key's value (slot: its lookup, with no write in between).
  void writeValue(const Slot& slot, const std::string& key, std::string value);
  void markDirty(size_t index);

  std::string node_;
  proxmox::Kind kind_;
  int64_t vmid_ = 0;
  proxmox::ConfigMap config_;  // as read, but for disk keys; see lookup
  std::vector<limits::Disk> disks_;
  Profiles profiles_;
  mutable proxmox::ConfigMap fields_;
  std::vector<Note> notes_;
  // Disks changed since fields_ was last brought up to date: a disk changed
  // by several rules is rendered once, when Fields is read. A bit per disk
  // for the first 64, a list for any further ones.
  mutable uint64_t dirty_ = 0;
  mutable std::vector<size_t> dirtyMore_;
  // A deque keeps references handed out by Profile valid.
  mutable std::deque<std::pair<std::string, std::pair<limits::Profile, std::string>>> profileCache_;
};

Plan NewPlan(std::string node, proxmox::Kind kind, int64_t vmid, proxmox::ConfigMap config, Profiles profiles);

}  // namespace korvane::rules
