#pragma once
// The monitor's counters per unit, kept in services.json so that a restart of
// the program neither forgets crashes nor mails a give-up twice.

#include <filesystem>
#include <map>
#include <string>

#include "base/error.h"

namespace korvane::services {

struct unitState {
  int64_t Restarts = 0;   // "restarts": done or tried since the last reset
  bool Notified = false;  // "notified": the give-up mail of this series went out
};

struct state {
  std::filesystem::path path;              // where save writes; not part of the file
  std::map<std::string, unitState> Units;  // "units"

  // The entry for the unit, made with 0 and no when missing.
  unitState& unit(const std::string& name);
  int64_t restarts(const std::string& name) { return unit(name).Restarts; }
  void count(const std::string& name) { ++unit(name).Restarts; }
  bool notified(const std::string& name) { return unit(name).Notified; }
  void markNotified(const std::string& name) { unit(name).Notified = true; }
  void reset(const std::string& name) { unit(name) = unitState{}; }
  // Writes {"units":{...}} compact with sorted keys, crash-safe.
  base::Status save() const;
};

// A missing file gives an empty state (nothing is written); so does a file
// without units or with units null.
base::Result<state> loadState(const std::filesystem::path& path);

}  // namespace korvane::services
