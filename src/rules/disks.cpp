// The four rules on the disk lines of VMs: io_limits, discard, ssd, iothread.

#include <charconv>

#include "rules/records.h"

namespace korvane::rules {
namespace {

using Options = DiskOptions;

const Options& discardOn() {
  static const Options o{{"discard", "on"}};
  return o;
}
const Options& ssdOn() {
  static const Options o{{"ssd", "1"}};
  return o;
}
const Options& iothreadOn() {
  static const Options o{{"iothread", "1"}};
  return o;
}

std::string decimal(int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

}  // namespace

ioLimits::ioLimits() : Declared("io_limits", mode::Mode::Enforce(), qemuOnly()) {}

void ioLimits::Apply(Plan& plan) const {
  for (const auto& disk : plan.Disks()) {
    const auto& [profile, place] = plan.Profile(disk.Storage());
    const limits::Profile missing = limits::Missing(disk, profile);
    if (missing.empty()) continue;
    Options options;
    options.reserve(missing.size());
    for (const auto& [key, value] : missing) options.emplace_back(key, decimal(value));
    plan.AddDiskOptions(*this, disk, options, "profil " + place);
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
