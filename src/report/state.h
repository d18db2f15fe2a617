#pragma once
// The report's state file: when the last report was completed, so that a
// restart neither repeats a report nor shifts the interval.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "base/ranges.h"
#include "base/times.h"

namespace korvane::report {

struct State {
  std::filesystem::path path;  // where save writes; not part of the file
  int64_t LastSent = 0;        // Unix seconds; 0 is never

  template <class V>
  void Fields(V&& v) {
    // Further off, the time cannot be compared with the clock.
    v("last_sent", LastSent, base::UnixSecondsSince1970);
  }

  // The time of the last report; nullopt when there was none.
  std::optional<base::Time> lastSent() const;
  // Stores t in whole seconds (truncated).
  void setLastSent(base::Time t);
  // Writes {"last_sent":N} compact, crash-safe.
  base::Status save() const;
};

// A missing file gives a fresh state (nothing is written). Other keys are
// ignored; an absent or null last_sent means never.
base::Result<State> loadState(const std::filesystem::path& path);

}  // namespace korvane::report
