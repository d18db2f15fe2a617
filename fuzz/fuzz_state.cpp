// Any bytes as the watcher's state file: loading may refuse them, never
// crash, and a loaded state saved and loaded again is the same state.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "input_files.h"
#include "watcher/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  static const InputFiles files("fuzz_state");
  files.WriteInput(data, size);

  const auto state = watcher::LoadState(files.input);
  if (!state) return 0;
  if (!state->Save(files.saved)) std::abort();
  const auto again = watcher::LoadState(files.saved);
  if (!again) std::abort();
  if (again->LastEndTime != state->LastEndTime || again->KnownGuests != state->KnownGuests) std::abort();
  return 0;
}
