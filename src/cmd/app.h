#pragma once
// The program's entry: flags, version line, dispatch of the run modes.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "logging/logger.h"

namespace korvane::config {
struct Config;
}
namespace korvane::proxmox {
class Client;
}

namespace korvane::cmd {

// Fixed when the program is built.
extern const char* const version;
extern const char* const build;
extern const char* const buildTime;

// "korvane 0.8.0 (Build 67, 2026-09-18T21:24:55Z)"
std::string VersionLine();

// Parses the arguments after the program name, runs, writes the failure line
// on error and returns the exit status (0, 1, or 2 for bad flags).
int Main(const std::vector<std::string>& args);

base::Status run(const std::string& configPath, bool debug, bool sweep, bool check, bool wizard);

logging::Logger newLogger(bool debug);

base::Result<std::unique_ptr<proxmox::Client>> newClient(const config::Config& cfg);

}  // namespace korvane::cmd
