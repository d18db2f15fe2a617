#pragma once
// The monitor's counters per unit, kept in services.json so that a restart of
// the program neither forgets crashes nor mails a give-up twice.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/error.h"
#include "base/ranges.h"

namespace korvane::services {

struct UnitState {
  int64_t Restarts = 0;   // done or tried since the last reset
  bool Notified = false;  // the give-up mail of this series went out

  template <class V>
  void Fields(V&& v) {
    v("restarts", Restarts, base::NotNegative);
    v("notified", Notified);
  }
};

struct State {
  std::filesystem::path path;              // where save writes; not part of the file
  std::map<std::string, UnitState> Units;

  template <class V>
  void Fields(V&& v) {
    v("units", Units);
  }

  // The entry for the unit, made with 0 and no when missing.
  UnitState& unit(const std::string& name);
  int64_t restarts(const std::string& name) { return unit(name).Restarts; }
  void count(const std::string& name) { ++unit(name).Restarts; }
  bool notified(const std::string& name) { return unit(name).Notified; }
  void markNotified(const std::string& name) { unit(name).Notified = true; }
  void reset(const std::string& name) { unit(name) = UnitState{}; }
  // Writes {"units":{...}} compact with sorted units, crash-safe.
  base::Status save() const;
};

// A missing file gives an empty state (nothing is written); so does a file
// without units or with units null.
base::Result<State> loadState(const std::filesystem::path& path);

}  // namespace korvane::services
