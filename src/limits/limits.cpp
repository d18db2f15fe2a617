/*
 * Handles the I/O limit keys of Proxmox VE disks. ParseDisk splits a disk's value into a volume
 * and an option map, Render writes it back with sorted options, and Missing says which positive
 * limits of a profile a disk still lacks. Each limit kind has a combined group and a read/write
 * split group that exclude each other. Missing skips keys that the disk's other group blocks, and
 * CheckProfile refuses a profile that sets both groups.
 */
#include "limits/limits.h"

#include <algorithm>
#include <initializer_list>
#include <set>

#include <fmt/format.h>

namespace korvane::limits {
namespace {

using KeyList = std::vector<std::string>;

// The four key groups, in the order Missing and CheckProfile walk them.
const KeyList& bandwidthCombined() {
  static const KeyList k{"mbps", "mbps_max", "bps_max_length"};
  return k;
}
const KeyList& bandwidthSplit() {
  static const KeyList k{"mbps_rd", "mbps_wr", "mbps_rd_max", "mbps_wr_max", "bps_rd_max_length", "bps_wr_max_length"};
  return k;
}
const KeyList& operationsCombined() {
  static const KeyList k{"iops", "iops_max", "iops_max_length"};
  return k;
}
const KeyList& operationsSplit() {
  static const KeyList k{"iops_rd", "iops_wr", "iops_rd_max", "iops_wr_max", "iops_rd_max_length", "iops_wr_max_length"};
  return k;
}

KeyList concat(std::initializer_list<const KeyList*> lists) {
  KeyList out;
  for (const KeyList* l : lists) out.insert(out.end(), l->begin(), l->end());
  return out;
}

// Groups that cannot be set together on one disk: Proxmox VE refuses a
// combined limit next to its read/write split.
struct ExclusiveRow {
  const KeyList& combined;
  const KeyList& split;
};

// The rows hold references to the function-local static lists above, which live until the program
// ends.
const std::vector<ExclusiveRow>& exclusive() {
  static const std::vector<ExclusiveRow> rows{
      {bandwidthCombined(), bandwidthSplit()},
      {operationsCombined(), operationsSplit()},
  };
  return rows;
}

// Whether any of the keys is a key of the map.
template <class Map>
bool anySet(const KeyList& keys, const Map& m) {
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return m.contains(k); });
}

// The limit keys that the disk's present options rule out.
std::set<std::string> blockedKeys(const Disk& disk) {
  std::set<std::string> blocked;
  for (const auto& row : exclusive()) {
    // A disk with mbps=10 blocks all six bandwidth split keys; one with iops_rd=1 blocks iops,
    // iops_max and iops_max_length.
    if (anySet(row.combined, disk.Options)) blocked.insert(row.split.begin(), row.split.end());
    if (anySet(row.split, disk.Options)) blocked.insert(row.combined.begin(), row.combined.end());
  }
  return blocked;
}

std::string join(const KeyList& keys, std::string_view sep) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += sep;
    out += k;
  }
  return out;
}

// ^(scsi|virtio|sata|ide)\d+$
bool isDiskKey(std::string_view key) {
  for (std::string_view bus : {"scsi", "virtio", "sata", "ide"}) {
    // The first bus that prefixes the key decides: scsi0 passes, while scsihw and a bare virtio
    // fail.
    if (!key.starts_with(bus)) continue;
    std::string_view digits = key.substr(bus.size());
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

}  // namespace

const std::vector<std::string>& Keys() {
  static const KeyList keys = concat({&bandwidthCombined(), &bandwidthSplit(), &operationsCombined(), &operationsSplit()});
  return keys;
}

std::optional<Disk> ParseDisk(std::string_view key, std::string_view value) {
  if (!isDiskKey(key)) return std::nullopt;
  Disk disk;
  disk.Key = std::string(key);
  size_t comma = value.find(',');
  disk.Volume = std::string(value.substr(0, comma));
  // Example: local:vm-100-disk-0,iops=5,cache gives Volume local:vm-100-disk-0 and Options iops=5
  // and cache with an empty value; a value without a comma is all volume.
  while (comma != std::string_view::npos) {
    value.remove_prefix(comma + 1);
    comma = value.find(',');
    const std::string_view piece = value.substr(0, comma);
    const size_t eq = piece.find('=');
    // A piece without "=" is a key with an empty value; a key given twice
    // keeps the later value.
    std::string optionValue = eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    disk.Options.insert_or_assign(std::string(piece.substr(0, eq)), std::move(optionValue));
  }
  return disk;
}

std::string Disk::Render() const {
  std::vector<std::string> pieces;
  pieces.reserve(Options.size());
  // An empty value is written as the bare key, so a piece like cache comes back as it was parsed.
  for (const auto& [k, v] : Options) pieces.push_back(v.empty() ? k : k + "=" + v);
  // Sorted by the whole piece, so "iops=5" precedes "iops_rd=1".
  std::sort(pieces.begin(), pieces.end());
  std::string out = Volume;
  for (const auto& p : pieces) {
    out += ',';
    out += p;
  }
  return out;
}

std::string Disk::Storage() const {
  const size_t colon = Volume.find(':');
  // local:vm-100-disk-0 gives local; a volume with no colon gives an empty string.
  return colon == std::string::npos ? std::string() : Volume.substr(0, colon);
}

bool Disk::IsCDROM() const {
  auto it = Options.find("media");
  return it != Options.end() && it->second == "cdrom";
}

Profile Missing(const Disk& disk, const Profile& profile) {
  const auto blocked = blockedKeys(disk);
  Profile out;
  for (const auto& key : Keys()) {
    auto it = profile.find(key);
    // A limit of zero or less counts as unset and is never added.
    if (it == profile.end() || it->second <= 0) continue;
    // Keys the disk already sets keep the disk's value, and blocked keys are skipped: with
    // iops_rd=1 on the disk, a profile's iops=100 is left out.
    if (blocked.contains(key) || disk.Options.contains(key)) continue;
    out.emplace(key, it->second);
  }
  return out;
}

base::Status CheckProfile(const Profile& profile) {
  std::set<std::string> set;
  for (const auto& [k, v] : profile) {
    // Only positive values count, so iops=0 beside iops_rd=5 passes.
    if (v > 0) set.insert(k);
  }
  for (const auto& row : exclusive()) {
    // Bandwidth is checked before operations, so a profile in conflict on both reports the
    // bandwidth row.
    if (anySet(row.combined, set) && anySet(row.split, set)) {
      return base::Failf("{} und {} lassen sich nicht zusammen setzen", join(row.combined, "/"), join(row.split, "/"));
    }
  }
  return base::Ok();
}

}  // namespace korvane::limits
