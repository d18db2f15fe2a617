// The four rules on the disk lines of VMs: io_limits, discard, ssd, iothread.

#include <string>
#include <string_view>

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

}  // namespace

namespace detail {

IOLimits::IOLimits() : Declared("io_limits", mode::Mode::Enforce(), qemuOnly()) {}

void IOLimits::Apply(Plan& plan) const {
  for (const auto& disk : plan.Disks()) {
    const auto& [profile, place] = plan.Profile(disk.Storage());
    DiskOptions options;
    for (const auto& [key, value] : limits::Missing(disk, profile)) options.emplace_back(key, std::to_string(value));
    if (options.empty()) continue;
    plan.AddDiskOptions(*this, disk, options, "profil " + place);
  }
}

Discard::Discard() : Declared("discard", mode::Mode::Off(), qemuOnly()) {}

void Discard::Apply(Plan& plan) const {
  for (const auto& disk : plan.Disks()) {
    if (covers(disk.Storage())) plan.AddDiskOptions(*this, disk, discardOn(), {});
  }
}

SSD::SSD() : Declared("ssd", mode::Mode::Off(), qemuOnly()) {}

void SSD::Apply(Plan& plan) const {
  for (const auto& disk : plan.Disks()) {
    if (!covers(disk.Storage())) continue;
    // virtio-blk has no such flag; said even when the line already carries one.
    if (bus(disk.Key) == "virtio") {
      plan.Skip(Name(), disk.Key, "virtio-blk kennt kein ssd-kennzeichen");
      continue;
    }
    plan.AddDiskOptions(*this, disk, ssdOn(), {});
  }
}

IOThread::IOThread() : Declared("iothread", mode::Mode::Off(), qemuOnly()) {}

void IOThread::Apply(Plan& plan) const {
  // Only the single controller gives each SCSI disk a thread of its own.
  const bool single = plan.Value("scsihw") == "virtio-scsi-single";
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

}  // namespace detail
}  // namespace korvane::rules
