// Any bytes as systemctl's show output and as services.json: reading may
// refuse them, never crash; counters loaded and saved load again the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "input_files.h"
#include "services/state.h"
#include "services/systemd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::services;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto st = parseStatus(text); st) {
    if (st->Failed && st->Active) std::abort();
    if (!st->Active && st->Since != korvane::base::Time{}) std::abort();
  }

  static const InputFiles files("fuzz_services");
  files.WriteInput(data, size);
  auto loaded = loadState(files.input);
  if (!loaded) return 0;
  loaded->path = files.saved;
  if (!loaded->save()) return 0;  // names that are no UTF-8 cannot be written as JSON
  const auto again = loadState(files.saved);
  if (!again) std::abort();
  if (again->Units.size() != loaded->Units.size()) std::abort();
  for (const auto& [name, unit] : loaded->Units) {
    auto it = again->Units.find(name);
    if (it == again->Units.end() || it->second.Restarts != unit.Restarts || it->second.Notified != unit.Notified) {
      std::abort();
    }
  }
  return 0;
}
