#include "services/state.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/statefile.h"
#include "base/statejson.h"

namespace korvane::services {

namespace {

using nlohmann::json;

constexpr const char* kDecoding = "zählerstand auswerten";

base::Error decodingError(const std::string& what) { return base::Error(what).Wrap(kDecoding); }

// One unit's entry; keys it leaves out (or sets to null) keep 0 and no.
base::Result<unitState> decodeUnit(const std::string& name, const json& value) {
  unitState unit;
  if (value.is_null()) return unit;
  if (!value.is_object()) return base::Fail(decodingError("units." + name + " ist kein json-objekt"));
  if (auto it = value.find("restarts"); it != value.end() && !it->is_null()) {
    if (!base::WholeNumber(*it, unit.Restarts)) {
      return base::Fail(decodingError("units." + name + ".restarts ist keine ganze zahl"));
    }
  }
  if (auto it = value.find("notified"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(decodingError("units." + name + ".notified ist kein ja/nein"));
    unit.Notified = it->get<bool>();
  }
  return unit;
}

}  // namespace

unitState& state::unit(const std::string& name) { return Units[name]; }

base::Result<state> loadState(const std::filesystem::path& path) {
  state loaded;
  loaded.path = path;
  auto content = base::ReadWholeFile(path, base::kMaxStateFileBytes);
  if (!content) return base::Fail(content.error().Wrap("zählerstand lesen"));
  if (!*content) return loaded;
  auto parsed = base::ParseStateJSON(**content);
  if (!parsed) return base::Fail(parsed.error().Wrap(kDecoding));
  const json& doc = *parsed;
  if (doc.is_null()) return loaded;
  if (!doc.is_object()) return base::Fail(decodingError("erwartet ein json-objekt"));
  auto units = doc.find("units");
  if (units == doc.end() || units->is_null()) return loaded;
  if (!units->is_object()) return base::Fail(decodingError("units ist kein json-objekt"));
  for (const auto& [name, value] : units->items()) {
    auto unit = decodeUnit(name, value);
    if (!unit) return base::Fail(unit.error());
    loaded.Units[name] = *unit;
  }
  return loaded;
}

base::Status state::save() const {
  std::string text;
  try {
    // Units in sorted order (the map's), each with its keys in this order.
    nlohmann::ordered_json units = nlohmann::ordered_json::object();
    for (const auto& [name, unit] : Units) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["restarts"] = unit.Restarts;
      entry["notified"] = unit.Notified;
      units[name] = std::move(entry);
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["units"] = std::move(units);
    text = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    // Names that are not valid UTF-8 cannot be written as JSON.
    return base::Failf("zählerstand kodieren: {}", e.what());
  }
  return base::WriteStateFile(path, text,
                              {"verzeichnis für den zählerstand anlegen", "zählerstand schreiben",
                               "zählerstand übernehmen"});
}

}  // namespace korvane::services
