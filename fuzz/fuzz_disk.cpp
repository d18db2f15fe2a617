// Any bytes as a disk line: a line that parses renders to a text that parses
// back to the same pieces, and rendering that again changes nothing.
// The first line of the input is the key when there is more than one line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "limits/limits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view key = "scsi0";
  if (const size_t newline = input.find('\n'); newline != std::string_view::npos) {
    key = input.substr(0, newline);
    input.remove_prefix(newline + 1);
  }
  const auto disk = limits::ParseDisk(key, input);
  if (!disk) return 0;
  const std::string rendered = disk->Render();
  const auto again = limits::ParseDisk(key, rendered);
  if (!again) std::abort();
  if (again->Key != disk->Key || again->Volume != disk->Volume || again->Options != disk->Options) std::abort();
  if (again->Render() != rendered) std::abort();
  (void)disk->Storage();
  (void)disk->IsCDROM();
  return 0;
}
