/*
 * Loads and saves the watcher's state file under one name; the default state passed to the loader
 * has LastEndTime set to now, in whole seconds since the epoch.
 */
#include "watcher/state.h"

#include <chrono>

#include "base/statejson.h"

namespace korvane::watcher {
namespace {

constexpr base::StateName kName{"stand", "den stand"};

}  // namespace

base::Result<State> LoadState(const std::filesystem::path& path, base::Time now) {
  State fresh;
  fresh.LastEndTime = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return base::LoadStateFile(path, kName, fresh);
}

base::Status State::Save(const std::filesystem::path& path) const { return base::SaveStateFile(path, *this, kName); }

}  // namespace korvane::watcher
