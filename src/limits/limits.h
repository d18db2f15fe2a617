#pragma once
// Disk lines of QEMU guests and IO limit profiles.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::limits {

// Limit key to whole number; 0 counts as not set.
using Profile = std::map<std::string, int64_t>;

// The 18 limit keys: bandwidth combined, bandwidth split, operations
// combined, operations split, each group in its fixed order.
const std::vector<std::string>& Keys();

struct Disk {
  std::string Key;                             // scsi0
  std::string Volume;                          // local-lvm:vm-100-disk-0
  std::map<std::string, std::string> Options;  // iothread=1, size=32G, ...; an empty value is a bare key

  // Volume first, then the option pieces sorted by byte order ("=" before "_").
  std::string Render() const;
  // The part of Volume before its first ':'; empty without ':'.
  std::string Storage() const;
  bool IsCDROM() const;
};

// nullopt when key is not ^(scsi|virtio|sata|ide)\d+$.
std::optional<Disk> ParseDisk(std::string_view key, std::string_view value);

// The profile's limits (> 0) that the disk lacks and that no option already
// on the disk rules out.
Profile Missing(const Disk& disk, const Profile& profile);

// Refuses a profile that sets keys of both sides of an exclusive row.
base::Status CheckProfile(const Profile& profile);

}  // namespace korvane::limits
