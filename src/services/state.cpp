#include "services/state.h"

#include "base/statejson.h"

namespace korvane::services {
namespace {

constexpr base::StateTexts kTexts{
    .read = "zählerstand lesen",
    .decode = "zählerstand auswerten",
    .encode = "zählerstand kodieren",
    .save = {"verzeichnis für den zählerstand anlegen", "zählerstand schreiben", "zählerstand übernehmen"},
};

}  // namespace

UnitState& State::unit(const std::string& name) { return Units[name]; }

base::Result<State> loadState(const std::filesystem::path& path) {
  auto loaded = base::LoadStateFile<State>(path, kTexts);
  if (!loaded) return base::Fail(loaded.error());
  State state = *loaded ? std::move(**loaded) : State{};
  state.path = path;
  return state;
}

base::Status State::save() const { return base::SaveStateFile(path, *this, kTexts); }

}  // namespace korvane::services
