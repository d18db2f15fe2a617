#pragma once
// -changes and -revert: what korvane wrote into guest configurations, from
// the change journal, and taking it back.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "base/duration.h"
#include "base/error.h"
#include "base/times.h"
#include "logging/logger.h"
#include "proxmox/client.h"

namespace korvane::cmd {

// Which writes: of one guest, of the recent past, or all.
struct ChangeSelection {
  std::optional<int64_t> VMID;
  std::optional<base::Duration> Since;
  base::Time Now = base::Clock::now();
};

// Prints the selected writes of the journal, oldest first: one block per
// write in text, or each entry as stored (json). Unreadable lines cost one
// WARN line each on log.
base::Status RunChanges(std::stop_token stop, const std::filesystem::path& journal, proxmox::Client& client,
                        const ChangeSelection& selection, bool json, std::FILE* out, const logging::Logger& log);

// Takes the selected writes back, guest by guest, newest first: a field is
// set back only while it still holds what korvane wrote, in one write
// guarded by the digest just read, and the revert goes into the journal.
// dryRun prints what would be written and writes nothing. Fails when a
// guest could not be read or written.
base::Status RunRevert(std::stop_token stop, const std::filesystem::path& journal, proxmox::Client& client,
                       const ChangeSelection& selection, bool dryRun, std::FILE* out, const logging::Logger& log);

}  // namespace korvane::cmd
