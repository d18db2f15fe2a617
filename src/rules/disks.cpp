// The four rules on the disk lines of VMs: io_limits, discard, ssd, iothread.

#include <algorithm>
#include <charconv>
#include <string_view>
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

DiskOptions optionsOf(const limits::Profile& missing) {
  DiskOptions out;
  out.reserve(missing.size());
  char buf[24];
  for (const auto& [key, value] : missing) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.emplace_back(key, std::string(buf, end));
  }
  return out;
}

// Whether the disk has any option that is a limit key.
bool hasLimits(const limits::Disk& disk) {
  static const std::vector<std::string_view> sorted = [] {
    std::vector<std::string_view> keys(limits::Keys().begin(), limits::Keys().end());
    std::sort(keys.begin(), keys.end());
    return keys;
  }();
  for (const auto& [key, value] : disk.Options) {
    if (std::binary_search(sorted.begin(), sorted.end(), std::string_view(key))) return true;
  }
  return false;
}

}  // namespace

ioLimits::ioLimits() : Declared("io_limits", mode::Mode::Enforce(), qemuOnly()) {}

void ioLimits::Apply(Plan& plan) const {
  // Most disks carry no limits of their own, and for those the missing limits
  // depend on the profile alone: work them out once per storage.
  std::vector<std::pair<std::string, DiskOptions>> bare;
  DiskOptions own;
  for (const auto& disk : plan.Disks()) {
    std::string storage = disk.Storage();
    const auto& [profile, place] = plan.Profile(storage);
    const DiskOptions* options = nullptr;
    if (hasLimits(disk)) {
      own = optionsOf(limits::Missing(disk, profile));
      options = &own;
    } else {
      for (const auto& [known, missing] : bare) {
        if (known == storage) options = &missing;
      }
      if (!options) options = &bare.emplace_back(std::move(storage), optionsOf(limits::Missing({}, profile))).second;
    }
    if (options->empty()) continue;
    plan.AddDiskOptions(*this, disk, *options, "profil " + place);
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
  const std::string scsihw = plan.Value("scsihw").value_or(std::string());
  for (const auto& disk : plan.Disks()) {
    const std::string_view b = bus(disk.Key);
    if (b == "scsi") {
      // Only the single controller gives each SCSI disk a thread of its own.
      if (scsihw == "virtio-scsi-single") {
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
