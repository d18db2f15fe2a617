// The four rules on the disk lines of VMs: io_limits, discard, ssd, iothread.

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "rules/records.h"

namespace korvane::rules {
namespace {

const DiskOptions& discardOn() {
  static const DiskOptions o{{"discard", "on"}};
  return o;
}
const DiskOptions& ssdOn() {
  static const DiskOptions o{{"ssd", "1"}};
  return o;
}
const DiskOptions& iothreadOn() {
  static const DiskOptions o{{"iothread", "1"}};
  return o;
}

// The missing limits of a disk as options, values in decimal.
DiskOptions missingOptions(const limits::Disk& disk, const limits::Profile& profile) {
  DiskOptions out;
  out.reserve(profile.size());
  limits::Missing(disk, profile, [&out](const std::string& key, int64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(buf, end));
  });
  return out;
}

// Whether the disk has any option that is a limit key.
bool hasLimits(const limits::Disk& disk) {
  return std::any_of(disk.Options.begin(), disk.Options.end(), [](const auto& o) { return limits::IsKey(o.first); });
}

// Whether two volumes name the same storage (the part before the first ':',
// empty without one), as Disk::Storage would tell, without making the texts.
bool sameStorage(std::string_view a, std::string_view b) {
  const size_t ca = a.find(':'), cb = b.find(':');
  if (ca == std::string_view::npos || cb == std::string_view::npos) {
    return ca == std::string_view::npos && cb == std::string_view::npos;
  }
  return a.substr(0, ca) == b.substr(0, cb);
}

}  // namespace

ioLimits::ioLimits() : Declared("io_limits", mode::Mode::Enforce(), qemuOnly()) {}

void ioLimits::Apply(Plan& plan) const {
  // Disks share storages. Per storage (the plan looks each up once, so its
  // entry stands for the storage) the note's context is made once, and the
  // missing limits too for disks without limits of their own, the usual case:
  // for those they depend on the profile alone.
  using Found = std::pair<limits::Profile, std::string>;
  struct Storage {
    const Found* found;
    std::string context;
    std::optional<DiskOptions> bare;
  };
  std::vector<Storage> storages;
  DiskOptions own;
  std::string_view lastVolume;  // disks in a row mostly share the storage
  Storage* storage = nullptr;
  for (const auto& disk : plan.Disks()) {
    if (!storage || !sameStorage(disk.Volume, lastVolume)) {
      const Found& found = plan.Profile(disk.Storage());
      storage = nullptr;
      for (auto& s : storages) {
        if (s.found == &found) storage = &s;
      }
      if (!storage) {
        if (storages.empty()) storages.reserve(plan.Disks().size());
        storage = &storages.emplace_back(Storage{&found, {}, std::nullopt});
      }
      lastVolume = disk.Volume;
    }
    const auto& [profile, place] = *storage->found;
    const DiskOptions* options = nullptr;
    if (hasLimits(disk)) {
      own = missingOptions(disk, profile);
      options = &own;
    } else {
      if (!storage->bare) storage->bare = missingOptions({}, profile);
      options = &*storage->bare;
    }
    if (options->empty()) continue;
    if (storage->context.empty()) storage->context = "profil " + place;
    plan.AddDiskOptions(*this, disk, *options, storage->context);
  }
}

discard::discard() : Declared("discard", mode::Mode::Off(), qemuOnly()) {}

void discard::Apply(Plan& plan) const {
  for (const auto& disk : plan.Disks()) {
    if (coversDisk(disk)) plan.AddDiskOptions(*this, disk, discardOn(), {});
  }
}

ssd::ssd() : Declared("ssd", mode::Mode::Off(), qemuOnly()) {}

void ssd::Apply(Plan& plan) const {
  for (const auto& disk : plan.Disks()) {
    if (!coversDisk(disk)) continue;
    // virtio-blk has no such flag; said even when the line already carries one.
    if (bus(disk.Key) == "virtio") {
      plan.Skip(Name(), disk.Key, "virtio-blk kennt kein ssd-kennzeichen");
      continue;
    }
    plan.AddDiskOptions(*this, disk, ssdOn(), {});
  }
}

iothread::iothread() : Declared("iothread", mode::Mode::Off(), qemuOnly()) {}

void iothread::Apply(Plan& plan) const {
  // Only the single controller gives each SCSI disk a thread of its own.
  const bool single = plan.ValueIs("scsihw", "virtio-scsi-single");
  for (const auto& disk : plan.Disks()) {
    const std::string_view b = bus(disk.Key);
    if (b == "scsi") {
      if (single) {
        plan.AddDiskOptions(*this, disk, iothreadOn(), {});
      } else {
        plan.Skip(Name(), disk.Key, "scsihw ist nicht virtio-scsi-single");
      }
    } else if (b == "virtio") {
      plan.AddDiskOptions(*this, disk, iothreadOn(), {});
    } else {
      plan.Skip(Name(), disk.Key, std::string(b) + " kennt keinen eigenen io-thread");
    }
  }
}

}  // namespace korvane::rules
