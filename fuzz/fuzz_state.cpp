// Any bytes as the watcher's state file: loading may refuse them, never
// crash, and a loaded state saved and loaded again is the same state.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "watcher/state.h"

namespace {

// Two files of this process in the temporary directory, removed at exit.
struct Files {
  std::filesystem::path input;
  std::filesystem::path saved;
  Files() {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string pid = std::to_string(::getpid());
    input = dir / ("fuzz_state_in." + pid);
    saved = dir / ("fuzz_state_out." + pid);
  }
  ~Files() {
    std::error_code ignored;
    std::filesystem::remove(input, ignored);
    std::filesystem::remove(saved, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  static const Files files;
  std::FILE* f = std::fopen(files.input.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();

  const auto state = watcher::LoadState(files.input);
  if (!state) return 0;
  if (!state->Save(files.saved)) std::abort();
  const auto again = watcher::LoadState(files.saved);
  if (!again) std::abort();
  if (again->LastEndTime != state->LastEndTime || again->KnownGuests != state->KnownGuests) std::abort();
  return 0;
}
