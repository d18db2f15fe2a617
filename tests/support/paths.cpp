/*
 * Resolves the source tree and the test programs from paths compiled in as macros. A program macro
 * left undefined becomes an empty string, and asking for that program throws. The pvesh and
 * systemctl fronts are found beside pvesim.
 */
#include "support/paths.h"

#include <stdexcept>
#include <string>

namespace korvane::testing {

namespace fs = std::filesystem;

namespace {

fs::path built(const char* path, const char* program) {
  if (path[0] == '\0') throw std::runtime_error(std::string(program) + " is not part of this build");
  return path;
}

#ifndef PVESIM_BINARY
// An empty path is how built() recognises a program that was not compiled in.
#define PVESIM_BINARY ""
#endif
#ifndef KORVANE_BINARY
#define KORVANE_BINARY ""
#endif

}  // namespace

fs::path SourceDir() { return KORVANE_SOURCE_DIR; }
fs::path PvesimBinary() { return built(PVESIM_BINARY, "pvesim"); }
fs::path PveshBinary() { return PvesimBinary().parent_path() / "pvesh"; }
fs::path SystemctlBinary() { return PvesimBinary().parent_path() / "systemctl"; }
fs::path KorvaneBinary() { return built(KORVANE_BINARY, "korvane"); }
fs::path SmallScenario() { return SourceDir() / "tests" / "support" / "small.json"; }

}  // namespace korvane::testing
