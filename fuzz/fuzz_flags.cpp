// Any bytes as a command line, split into arguments at NUL bytes: parsing
// never crashes, a parsed line holds nothing but flags and their values, and
// a second parse of the same line on a fresh set comes to the same result.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/flags.h"

namespace {

struct Parsed {
  korvane::cmd::FlagSet::Outcome outcome;
  std::string config;
  bool version = false;
  bool debug = false;
  bool sweep = false;

  bool operator==(const Parsed&) const = default;
};

Parsed parse(const std::vector<std::string>& args, std::FILE* sink) {
  korvane::cmd::FlagSet flags("korvane");
  Parsed p{};
  p.config = "/etc/korvane/config.yaml";
  flags.Text("config", &p.config, "Pfad zur Konfigurationsdatei");
  flags.Switch("version", &p.version, "Version ausgeben und beenden");
  flags.Switch("debug", &p.debug, "ausführliche Protokollierung");
  flags.Switch("sweep", &p.sweep, "einmalig alle vorhandenen VMs anpassen und beenden");
  p.outcome = flags.Parse(args, sink);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) std::abort();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!input.empty()) {
    const size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  const Parsed first = parse(args, sink);
  if (!(parse(args, sink) == first)) std::abort();
  if (first.outcome == korvane::cmd::FlagSet::Outcome::Parsed) {
    // Every argument is a flag or the value of -config: none is a bare word.
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-config" || args[i] == "--config") {
        ++i;
      } else if (args[i].size() < 2 || args[i][0] != '-') {
        std::abort();
      }
    }
  }
  return 0;
}
