#pragma once
// The change plan: one pass of the rules over one guest. Rules see the
// guest's disks, network cards and values through it and change the guest
// only through it, so nothing present is ever overwritten and only a rule in
// mode enforce writes.

#include <cstdint>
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
enum class NoteStatus {
  Written,   // "geschrieben": in Fields, will be written
  Reported,  // "gemeldet": only reported
  Skipped,   // "übersprungen": not acted on; Context says why
};

struct Note {
  std::string Rule;     // io_limits ... net_rate
  std::string Key;      // scsi0, net0, agent, startup
  std::string Change;   // key=value pieces joined with ","; empty when skipped
  std::string Context;  // "profil <place>" for io_limits, the reason when skipped
  NoteStatus Status = NoteStatus::Skipped;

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

  // The current configuration value, with what earlier enforced rules set
  // through SetValue and SetProperty. A disk line stays as read: options
  // that rules add to a disk show in Disks() and Fields().
  std::optional<std::string> Value(std::string_view key) const;
  // The guest's disks without CD-ROM drives, ascending by key in byte order.
  const std::vector<limits::Disk>& Disks() const { return disks_; }
  // Configuration key -> complete new value, for every enforced change.
  const proxmox::ConfigMap& Fields() const;
  const std::vector<Note>& Notes() const { return notes_; }
  // The value the key had when the plan was made, before any rule changed
  // it; nullopt when the guest did not have the key.
  std::optional<std::string> Original(std::string_view key) const;
  // The rules whose changes are in Fields, in the order they first wrote.
  std::vector<std::string> Writers() const;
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

  // Notes a change by the rule; its status, Written when the rule enforces.
  NoteStatus record(const Rule& rule, const std::string& key, std::string change, std::string context);
  // Sets a whole value, for later reads and in fields_.
  void writeValue(const std::string& key, std::string value);

  std::string node_;
  proxmox::Kind kind_;
  int64_t vmid_ = 0;
  proxmox::ConfigMap config_;  // as read, with the enforced writes
  // Keys that SetValue or SetProperty changed, with their value as read.
  std::map<std::string, std::optional<std::string>, std::less<>> originals_;
  std::vector<limits::Disk> disks_;
  Profiles profiles_;
  mutable proxmox::ConfigMap fields_;
  std::vector<Note> notes_;
  // Per disk: changed since fields_ was last brought up to date. A disk
  // changed by several rules is rendered once, when Fields is read.
  mutable std::vector<bool> changed_;
  // Storage -> its profile and place; map entries stay where they are, so
  // the references Profile hands out stay valid.
  mutable std::map<std::string, std::pair<limits::Profile, std::string>> profileCache_;
};

Plan NewPlan(std::string node, proxmox::Kind kind, int64_t vmid, proxmox::ConfigMap config, Profiles profiles);

}  // namespace korvane::rules
