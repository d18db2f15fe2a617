/*
 * Converts the last report's time between base::Time and stored whole Unix seconds, and loads and
 * saves the state file under one name for error texts; save writes to the path loadState recorded.
 */
#include "report/state.h"

#include <chrono>

#include "base/statejson.h"

namespace korvane::report {
namespace {

constexpr base::StateName kName{"zeitpunkt des berichts", "den bericht"};

}  // namespace

std::optional<base::Time> State::lastSent() const {
  if (LastSent == 0) return std::nullopt;
  return base::Time(std::chrono::seconds(LastSent));
}

void State::setLastSent(base::Time t) {
  LastSent = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

base::Result<State> loadState(const std::filesystem::path& path) {
  auto loaded = base::LoadStateFile<State>(path, kName);
  if (loaded) loaded->path = path;
  return loaded;
}

base::Status State::save() const { return base::SaveStateFile(path, *this, kName); }

}  // namespace korvane::report
