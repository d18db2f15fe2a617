#pragma once
// The program's entry: flags, version line, dispatch of the run modes.

#include <string>
#include <vector>

namespace korvane::cmd {

// Parses the arguments after the program name, runs, writes the failure line
// on error and returns the exit status (0, 1, or 2 for bad flags).
int Main(const std::vector<std::string>& args);

}  // namespace korvane::cmd
