// Any bytes as systemctl's show output and as services.json: reading may
// refuse them, never crash; counters loaded and saved load again the same.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "services/state.h"
#include "services/systemd.h"

namespace {

// Two files of this process in the temporary directory, removed at exit.
struct Files {
  std::filesystem::path input;
  std::filesystem::path saved;
  Files() {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string pid = std::to_string(::getpid());
    input = dir / ("fuzz_services_in." + pid);
    saved = dir / ("fuzz_services_out." + pid);
  }
  ~Files() {
    std::error_code ignored;
    std::filesystem::remove(input, ignored);
    std::filesystem::remove(saved, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::services;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto st = parseStatus(text); st) {
    if (st->Failed && st->Active) std::abort();
    if (!st->Active && st->Since != korvane::base::Time{}) std::abort();
  }

  static const Files files;
  std::FILE* f = std::fopen(files.input.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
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
