/*
 * Ties the monitor's unit counters to the shared state-file loader and saver under one name;
 * loadState stores the file's path in the state, so save writes back to the same file.
 */
#include "services/state.h"

#include "base/statejson.h"

namespace korvane::services {
namespace {

constexpr base::StateName kName{"zählerstand", "den zählerstand"};

}  // namespace

UnitState& State::unit(const std::string& name) { return Units[name]; }

base::Result<State> loadState(const std::filesystem::path& path) {
  auto loaded = base::LoadStateFile<State>(path, kName);
  if (loaded) loaded->path = path;
  return loaded;
}

base::Status State::save() const { return base::SaveStateFile(path, *this, kName); }

}  // namespace korvane::services
