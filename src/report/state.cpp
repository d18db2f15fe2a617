#include "report/state.h"

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/statefile.h"
#include "base/statejson.h"

namespace korvane::report {

namespace {

constexpr const char* kKey = "last_sent";

}  // namespace

std::optional<base::Time> state::lastSent() const {
  if (LastSent == 0) return std::nullopt;
  return base::Time(std::chrono::seconds(LastSent));
}

void state::setLastSent(base::Time t) {
  LastSent = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

base::Result<state> loadState(const std::filesystem::path& path) {
  state loaded;
  loaded.path = path;
  auto content = base::ReadWholeFile(path, base::kMaxStateFileBytes);
  if (!content) return base::Fail(content.error().Wrap("zeitpunkt des berichts lesen"));
  if (!*content) return loaded;
  auto parsed = base::ParseStateJSON(**content);
  if (!parsed) return base::Fail(parsed.error().Wrap("zeitpunkt des berichts auswerten"));
  const auto& doc = *parsed;
  if (!doc.is_object()) {
    return base::Failf("zeitpunkt des berichts auswerten: erwartet ein json-objekt, gefunden {}", doc.type_name());
  }
  if (auto it = doc.find(kKey); it != doc.end() && !it->is_null() && !base::WholeNumber(*it, loaded.LastSent)) {
    return base::Fail("zeitpunkt des berichts auswerten: last_sent ist keine ganze zahl");
  }
  if (!base::FitsUnixSeconds(loaded.LastSent)) {
    return base::Fail("zeitpunkt des berichts auswerten: last_sent liegt außerhalb des bereichs");
  }
  return loaded;
}

base::Status state::save() const {
  std::string text;
  try {
    text = nlohmann::json{{kKey, LastSent}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("zeitpunkt des berichts kodieren: {}", e.what());
  }
  return base::WriteStateFile(path, text,
                              {"verzeichnis für den bericht anlegen", "zeitpunkt des berichts schreiben",
                               "zeitpunkt des berichts übernehmen"});
}

}  // namespace korvane::report
