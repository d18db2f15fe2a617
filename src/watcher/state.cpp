#include "watcher/state.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/statefile.h"

namespace korvane::watcher {

base::Result<State> LoadState(const std::filesystem::path& path, base::Time now) {
  auto content = base::ReadWholeFile(path);
  if (!content) return base::Fail(content.error().Wrap("stand lesen"));
  if (!*content) {
    State fresh;
    fresh.LastEndTime = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return fresh;
  }
  try {
    const auto doc = nlohmann::json::parse(**content);
    if (!doc.is_object()) return base::Failf("stand auswerten: erwartet ein json-objekt, gefunden {}", doc.type_name());
    State state;
    if (auto it = doc.find("last_end_time"); it != doc.end() && !it->is_null()) {
      if (!it->is_number_integer()) return base::Fail("stand auswerten: last_end_time ist keine ganze zahl");
      state.LastEndTime = it->get<int64_t>();
    }
    if (auto it = doc.find("known_vmids"); it != doc.end() && !it->is_null()) {
      if (!it->is_array()) return base::Fail("stand auswerten: known_vmids ist keine liste");
      std::set<int64_t> known;
      for (const auto& v : *it) {
        if (!v.is_number_integer()) return base::Fail("stand auswerten: known_vmids enthält keine ganze zahl");
        known.insert(v.get<int64_t>());
      }
      state.KnownGuests = std::move(known);
    }
    return state;
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("stand auswerten: {}", e.what());
  }
}

base::Status State::Save(const std::filesystem::path& path) const {
  std::string text;
  try {
    nlohmann::json doc = {{"last_end_time", LastEndTime}};
    if (KnownGuests) doc["known_vmids"] = *KnownGuests;
    text = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("stand kodieren: {}", e.what());
  }
  return base::WriteStateFile(path, text,
                              {"verzeichnis für den stand anlegen", "stand schreiben", "stand übernehmen"});
}

}  // namespace korvane::watcher
