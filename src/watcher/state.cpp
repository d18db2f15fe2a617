#include "watcher/state.h"

#include <chrono>

#include "base/statejson.h"

namespace korvane::watcher {
namespace {

constexpr base::StateTexts kTexts{
    .read = "stand lesen",
    .decode = "stand auswerten",
    .encode = "stand kodieren",
    .save = {"verzeichnis für den stand anlegen", "stand schreiben", "stand übernehmen"},
};

}  // namespace

base::Result<State> LoadState(const std::filesystem::path& path, base::Time now) {
  auto loaded = base::LoadStateFile<State>(path, kTexts);
  if (!loaded) return base::Fail(loaded.error());
  if (*loaded) return std::move(**loaded);
  State fresh;
  fresh.LastEndTime = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fresh;
}

base::Status State::Save(const std::filesystem::path& path) const { return base::SaveStateFile(path, *this, kTexts); }

}  // namespace korvane::watcher
