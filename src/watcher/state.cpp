#include "watcher/state.h"

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/statefile.h"
#include "base/statejson.h"

namespace korvane::watcher {

base::Result<State> LoadState(const std::filesystem::path& path, base::Time now) {
  auto content = base::ReadWholeFile(path, base::kMaxStateFileBytes);
  if (!content) return base::Fail(content.error().Wrap("stand lesen"));
  if (!*content) {
    State fresh;
    fresh.LastEndTime = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return fresh;
  }
  auto parsed = base::ParseStateJSON(**content);
  if (!parsed) return base::Fail(parsed.error().Wrap("stand auswerten"));
  try {
    const auto& doc = *parsed;
    if (!doc.is_object()) return base::Failf("stand auswerten: erwartet ein json-objekt, gefunden {}", doc.type_name());
    State state;
    if (auto it = doc.find("last_end_time"); it != doc.end() && !it->is_null()) {
      if (!base::WholeNumber(*it, state.LastEndTime)) {
        return base::Fail("stand auswerten: last_end_time ist keine ganze zahl");
      }
    }
    if (auto it = doc.find("known_vmids"); it != doc.end() && !it->is_null()) {
      if (!it->is_array()) return base::Fail("stand auswerten: known_vmids ist keine liste");
      std::set<int64_t> known;
      for (const auto& v : *it) {
        int64_t vmid = 0;
        if (!base::WholeNumber(v, vmid)) return base::Fail("stand auswerten: known_vmids enthält keine ganze zahl");
        known.insert(vmid);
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
