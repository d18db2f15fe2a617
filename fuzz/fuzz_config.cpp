// Any bytes as a configuration file: loading may refuse them, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  static const config::Environment env{
      [] { return base::Result<std::string>("pve1"); },
      [](const std::string& name) { return name == config::kTokenSecretVariable ? std::string("geheim") : std::string(); },
  };
  auto cfg = config::LoadText(std::string_view(reinterpret_cast<const char*>(data), size), env);
  if (!cfg) return 0;
  // A loaded configuration resolves for every node it names and for strangers.
  for (const auto& [name, settings] : cfg->Nodes) {
    if (!cfg->RulesFor(name)) __builtin_trap();  // validation already proved this
    for (const auto& [storage, profile] : settings.Pools) (void)cfg->ProfileFor(name, storage);
  }
  if (!cfg->RulesFor("fremd")) __builtin_trap();
  (void)cfg->ProfileFor("fremd", "local-zfs");
  (void)cfg->MonitoredNode();
  return 0;
}
