#include "advice/advice.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "advice/checks.h"
#include "advice/shared.h"
#include "base/quote.h"

namespace korvane::advice {

// The package's access to what the interfaces keep private.
struct Internal {
  static Set newSet() { return Set(); }
  static void append(Set& set, std::unique_ptr<Check> check) { set.checks_.push_back(std::move(check)); }
  static void setMode(Check& check, mode::Mode mode) { check.setMode(std::move(mode)); }
};

namespace {

using Factory = std::unique_ptr<Base> (*)();

template <class C>
std::unique_ptr<Base> make() {
  return std::make_unique<C>();
}

// Fixed order: the order of Names, of every set, of Run and of Modes.
constexpr std::array<Factory, 6> registry{
    make<backupCoverage>, make<bandwidthLimits>, make<replicationRate>,
    make<zfsHealth>,      make<zfsRedundancy>,   make<memoryOvercommit>,
};

base::Status checkNames(const Section& section, std::string_view place) {
  return decode::CheckNames(section, place, "prüfung", Names());
}

// A key without a value (zfs_health:) counts as not given: the earlier mode stays.
base::Status decode(const YAML::Node& node, Base& check) {
  return decode::DecodeEntry(
      node, check.optionNames(), [&](mode::Mode m) { Internal::setMode(check, std::move(m)); },
      [&](const YAML::Node& fields) { return check.decodeFields(fields); });
}

// What the checks that are not off will ask.
Questions askedBy(const std::vector<std::unique_ptr<Check>>& checks) {
  Questions all;
  for (const auto& check : checks) {
    if (check->Mode().IsOff()) continue;
    if (const auto* declared = dynamic_cast<const Base*>(check.get())) all |= declared->asks();
  }
  return all;
}

}  // namespace

Questions& Questions::operator|=(const Questions& other) {
  NotBackedUp |= other.NotBackedUp;
  ListGuests |= other.ListGuests;
  BackupJobs |= other.BackupJobs;
  Options |= other.Options;
  ReplicationJobs |= other.ReplicationJobs;
  Nodes |= other.Nodes;
  Pools |= other.Pools;
  return *this;
}

base::Status Base::Validate() const {
  if (CheckMode.IsEnforce()) {
    return base::Failf("empfehlungen ändern nichts, erlaubt sind {} und {}", mode::Mode::Off().Text(),
                       mode::Mode::Report().Text());
  }
  return base::Ok();
}

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (Factory f : registry) out.push_back(f()->Name());
    return out;
  }();
  return names;
}

base::Result<Set> Build(const Section& global, const Section& node) {
  if (auto s = checkNames(global, "advice"); !s) return base::Fail(s.error());
  if (auto s = checkNames(node, "advice des nodes"); !s) return base::Fail(s.error());
  Set set = Internal::newSet();
  for (Factory factory : registry) {
    std::unique_ptr<Base> check = factory();
    const std::string prefix = "prüfung " + check->Name();
    // Both entries decode into one record: the node changes only what it names.
    for (const Section* section : {&global, &node}) {
      auto it = section->find(check->Name());
      if (it == section->end()) continue;
      if (auto s = decode(it->second, *check); !s) return base::Fail(s.error().Wrap(prefix));
    }
    if (auto s = check->Validate(); !s) return base::Fail(s.error().Wrap(prefix));
    Internal::append(set, std::move(check));
  }
  return set;
}

Outcome Set::Run(std::stop_token stop, proxmox::Cluster& cluster, Sharing sharing) const {
  std::optional<Memo> memo;
  if (sharing.Memo) {
    memo.emplace(cluster);
    if (sharing.Parallel > 1) WarmUp(stop, *memo, askedBy(checks_), sharing.Parallel);
  }
  proxmox::Cluster& asked = memo ? static_cast<proxmox::Cluster&>(*memo) : cluster;

  Outcome out;
  for (const auto& check : checks_) {
    if (check->Mode().IsOff()) continue;
    auto findings = check->Run(stop, asked);
    if (!findings) {
      out.Errors.push_back(findings.error().Wrap("prüfung " + check->Name()));
      continue;
    }
    out.Findings.insert(out.Findings.end(), std::make_move_iterator(findings->begin()),
                        std::make_move_iterator(findings->end()));
  }
  return out;
}

std::string Set::Modes() const {
  std::string out;
  for (const auto& check : checks_) {
    if (!out.empty()) out += ' ';
    out += check->Name();
    out += '=';
    out += check->Mode().Text();
  }
  return out;
}

std::vector<Findings> Group(const std::vector<Finding>& findings) {
  std::vector<Findings> groups;
  for (const Finding& f : findings) {
    auto same = [&](const Findings& g) { return g.Check == f.Check && g.Why == f.Why && g.Action == f.Action; };
    auto it = std::find_if(groups.begin(), groups.end(), same);
    if (it == groups.end()) {
      groups.push_back(Findings{f.Check, f.Why, f.Action, {f.Subject}});
    } else {
      it->Subjects.push_back(f.Subject);
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Findings& a, const Findings& b) { return a.Check < b.Check; });
  return groups;
}

std::string describe(const proxmox::Guest& guest, const proxmox::Guest& full) {
  std::string out = fmt::format("{} {}", guest.Kind == proxmox::kLxc ? "Container" : "VM", guest.VMID);
  const std::string& name = !guest.Name.empty() ? guest.Name : full.Name;
  if (!name.empty()) out += fmt::format(" ({})", name);
  if (!full.Node.empty()) out += " auf " + full.Node;
  return out;
}

}  // namespace korvane::advice
