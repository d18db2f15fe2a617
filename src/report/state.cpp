#include "report/state.h"

#include <chrono>

#include "base/statejson.h"

namespace korvane::report {
namespace {

constexpr base::StateTexts kTexts{
    .read = "zeitpunkt des berichts lesen",
    .decode = "zeitpunkt des berichts auswerten",
    .encode = "zeitpunkt des berichts kodieren",
    .save = {"verzeichnis für den bericht anlegen", "zeitpunkt des berichts schreiben",
             "zeitpunkt des berichts übernehmen"},
};

}  // namespace

std::optional<base::Time> State::lastSent() const {
  if (LastSent == 0) return std::nullopt;
  return base::Time(std::chrono::seconds(LastSent));
}

void State::setLastSent(base::Time t) {
  LastSent = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

base::Result<State> loadState(const std::filesystem::path& path) {
  auto loaded = base::LoadStateFile<State>(path, kTexts);
  if (!loaded) return base::Fail(loaded.error());
  State state = *loaded ? std::move(**loaded) : State{};
  state.path = path;
  return state;
}

base::Status State::save() const { return base::SaveStateFile(path, *this, kTexts); }

}  // namespace korvane::report
