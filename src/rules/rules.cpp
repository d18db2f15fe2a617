#include "rules/rules.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/quote.h"
#include "rules/records.h"

namespace korvane::rules {

namespace {

// Fixed order: the order of Names, of every set, of Apply and of Modes.
const decode::Registry<Base>& registry() {
  static const auto rules =
      decode::Registry<Base>::Of<detail::IOLimits, detail::Discard, detail::SSD, detail::IOThread,
                                 detail::GuestAgent, detail::Startup, detail::NetRate>(
          {.Record = "regel", .Section = "rules", .NodeSection = "nodes.<node>.rules"});
  return rules;
}

}  // namespace

const std::vector<std::string>& Names() { return registry().Names(); }

// Only the keys directly under a rule's entry are options; vm and lxc are
// decoded leniently, so their unknown keys are named here.
std::vector<decode::IgnoredKey> UnknownKeys(const Section& section, const std::string& prefix) {
  std::vector<decode::IgnoredKey> keys;
  for (const auto& rule : registry().Defaults()) {
    auto it = section.find(rule->Name());
    if (it == section.end() || !it->second.IsMap()) continue;
    auto found = rule->unknownKeys(it->second, prefix + rule->Name() + ".");
    keys.insert(keys.end(), found.begin(), found.end());
  }
  return keys;
}

base::Result<Set> Build(const Section& global, const Section& node) {
  auto records = registry().Build(global, node);
  if (!records) return base::Fail(records.error());
  return Set(std::move(*records));
}

void Set::Apply(Plan& plan) const {
  for (const auto& rule : records_) {
    if (rule->Mode().IsOff() || !rule->AppliesTo(plan.Kind())) continue;
    rule->Apply(plan);
  }
}

Set& Set::ReportOnly() {
  for (auto& rule : records_) {
    if (rule->Mode().IsEnforce()) rule->setMode(mode::Mode::Report());
  }
  return *this;
}

bool Base::AppliesTo(const proxmox::Kind& kind) const {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

namespace detail {

bool PoolFilter::covers(std::string_view storage) const {
  return Pools.empty() || std::find(Pools.begin(), Pools.end(), storage) != Pools.end();
}

std::vector<proxmox::Kind> qemuOnly() { return {proxmox::kQemu}; }

}  // namespace detail

}  // namespace korvane::rules
