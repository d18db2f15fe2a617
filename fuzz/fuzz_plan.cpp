// Any bytes as a guest configuration ("key: value" lines; a first line "lxc"
// makes it a container), planned with all seven rules in enforce. The plan
// never overwrites what is there: every option a disk line had keeps its
// value, every other value present only grows at its end, and no change is
// written twice for the same rule and key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "decode/decode.h"
#include "limits/limits.h"
#include "rules/plan.h"
#include "rules/rules.h"

namespace {

using namespace korvane;

constexpr std::string_view kAllEnforced =
    "io_limits: enforce\n"
    "discard: enforce\n"
    "ssd: enforce\n"
    "iothread: enforce\n"
    "guest_agent: enforce\n"
    "startup: {mode: enforce, up: 30s}\n"
    "net_rate: {mode: enforce, rate: 10}\n";

const rules::Set& allEnforced() {
  static const rules::Set set = [] {
    auto root = decode::Parse(kAllEnforced);
    if (!root) std::abort();
    rules::Section section;
    for (auto it = root->begin(); it != root->end(); ++it) section[it->first.Scalar()] = it->second;
    auto built = rules::Build(section, {});
    if (!built) std::abort();
    return std::move(*built);
  }();
  return set;
}

std::pair<limits::Profile, std::string> profiles(const std::string& storage) {
  if (storage == "local-zfs") return {{{"iops_rd", 800}, {"iops_wr", 600}}, "pools.local-zfs"};
  if (storage == "ceph") return {{{"mbps", 100}, {"iops", 500}}, "pools.ceph"};
  return {{{"mbps_rd", 500}, {"mbps_wr", 400}}, "defaults"};
}

// The lines Proxmox VE would write: "key: value", each key once, no empty value.
proxmox::ConfigMap configFrom(std::string_view input) {
  proxmox::ConfigMap config;
  std::set<std::string> repeated;
  while (!input.empty()) {
    const size_t newline = input.find('\n');
    const std::string_view line = input.substr(0, newline);
    input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0 || colon + 2 == line.size()) continue;
    std::string key(line.substr(0, colon));
    if (!config.emplace(key, std::string(line.substr(colon + 2))).second) repeated.insert(std::move(key));
  }
  for (const auto& key : repeated) config.erase(key);
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  proxmox::Kind kind = proxmox::kQemu;
  if (input.starts_with("lxc\n")) {
    kind = proxmox::kLxc;
    input.remove_prefix(4);
  }
  const proxmox::ConfigMap config = configFrom(input);
  rules::Plan plan = rules::NewPlan("pve1", kind, 100, config, profiles);
  allEnforced().Apply(plan);

  for (const auto& [key, value] : plan.Fields()) {
    const auto before = config.find(key);
    if (before == config.end()) continue;
    const auto oldDisk = limits::ParseDisk(key, before->second);
    if (!oldDisk) {
      if (!value.starts_with(before->second)) std::abort();
      continue;
    }
    const auto newDisk = limits::ParseDisk(key, value);
    if (!newDisk || newDisk->Volume != oldDisk->Volume) std::abort();
    for (const auto& [option, optionValue] : oldDisk->Options) {
      const auto kept = newDisk->Options.find(option);
      if (kept == newDisk->Options.end() || kept->second != optionValue) std::abort();
    }
  }

  std::set<std::pair<std::string, std::string>> written;
  for (const auto& note : plan.Notes()) {
    if (note.Status != rules::NoteStatus::Written) continue;
    if (!written.emplace(note.Rule, note.Key).second) std::abort();
  }
  return 0;
}
