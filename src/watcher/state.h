#pragma once
// The watcher's state file: the end time of the newest task dealt with, and
// the guest numbers known to exist (to find the new guest of a clone).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

#include "base/error.h"
#include "base/ranges.h"
#include "base/times.h"

namespace korvane::watcher {

struct State {
  int64_t LastEndTime = 0;  // Unix seconds
  // Absent in files written before the set existed.
  std::optional<std::set<int64_t>> KnownGuests;

  // The keys in the order the file has always had them.
  template <class V>
  void Fields(V&& v) {
    v("known_vmids", KnownGuests, base::NotNegative);
    v("last_end_time", LastEndTime, base::NotNegative);
  }

  base::Status Save(const std::filesystem::path& path) const;
};

// A missing file gives a fresh state whose mark is now (nothing is written).
base::Result<State> LoadState(const std::filesystem::path& path, base::Time now = base::Clock::now());

}  // namespace korvane::watcher
