#pragma once
// The watcher's state file: the end time of the newest task dealt with, and
// the guest numbers known to exist (to find the new guest of a clone).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

#include "base/error.h"
#include "base/times.h"

namespace korvane::watcher {

struct State {
  int64_t LastEndTime = 0;  // "last_end_time", Unix seconds
  // "known_vmids"; absent in files written before the set existed.
  std::optional<std::set<int64_t>> KnownGuests;

  base::Status Save(const std::filesystem::path& path) const;
};

// A missing file gives a fresh state whose mark is now (nothing is written).
base::Result<State> LoadState(const std::filesystem::path& path, base::Time now = base::Clock::now());

}  // namespace korvane::watcher
