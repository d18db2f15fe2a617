#pragma once
// Runs a program without a shell: argv as given, stdout and stderr captured
// whole, stdin empty (/dev/null); the child is killed when stop is requested.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::exec {

struct Outcome {
  std::string out;  // everything the child wrote to stdout
  std::string err;  // everything the child wrote to stderr
  // Set when the process could not start or did not exit with status 0:
  // "exit status 3", "signal: killed", or for a program that is not found
  // `exec: "pvesh": executable file not found in $PATH`.
  std::optional<base::Error> failure;
};

// binary is looked up in PATH unless it contains '/'.
Outcome Run(std::stop_token stop, const std::string& binary, const std::vector<std::string>& args);

}  // namespace korvane::exec
