#pragma once
// Where this source tree and its build keep what tests start and read. A
// program that the build left out (KORVANE_MODULES) throws
// std::runtime_error when asked for.

#include <filesystem>

namespace korvane::testing {

std::filesystem::path SourceDir();
std::filesystem::path PvesimBinary();
// The pvesh front: pvesim under the name pvesh, in the same directory.
std::filesystem::path PveshBinary();
// The systemctl front: pvesim under the name systemctl, in the same directory.
std::filesystem::path SystemctlBinary();
std::filesystem::path KorvaneBinary();
// The small cluster that simulator and end-to-end tests start from.
std::filesystem::path SmallScenario();

}  // namespace korvane::testing
