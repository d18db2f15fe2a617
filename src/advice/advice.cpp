/*
 * Holds the registry of the six check records and the helpers the checks share to build findings.
 * Build decodes one node's set through the registry. Set::Run then walks the records in registry
 * order, skips checks in off and, with Sharing.Memo, sends every question through one Memo over
 * the cluster so that checks share answers. Group folds the collected findings for output.
 */
#include "advice/advice.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "advice/checks.h"
#include "advice/shared.h"
#include "base/quote.h"
#include "base/text.h"

namespace korvane::advice {

namespace {

// Fixed order: the order of Names, of every set, of Run and of Modes.
const decode::Registry<Base>& registry() {
  // A function-local static, built on first call and shared by Names, Build and every set; the
  // order of the type list fixes the order of the checks.
  static const auto checks =
      decode::Registry<Base>::Of<detail::BackupCoverage, detail::BandwidthLimits, detail::ReplicationRate,
                                 detail::ZFSHealth, detail::ZFSRedundancy, detail::MemoryOvercommit>(
          {.Record = "prüfung", .Section = "advice", .NodeSection = "advice des nodes"});
  return checks;
}

// What the checks that are not off will ask.
Questions askedBy(const std::vector<std::unique_ptr<Check>>& checks) {
  Questions all;
  for (const auto& check : checks) {
    // A check in off adds nothing, so WarmUp fetches only what the running checks will ask.
    if (!check->Mode().IsOff()) all |= check->Asks();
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
  // Only enforce is refused; off and report both pass.
  if (CheckMode.IsEnforce()) {
    return base::Failf("empfehlungen ändern nichts, erlaubt sind {} und {}", mode::Mode::Off().Text(),
                       mode::Mode::Report().Text());
  }
  return base::Ok();
}

const std::vector<std::string>& Names() { return registry().Names(); }

base::Result<Set> Build(const Section& global, const Section& node) {
  auto records = registry().Build(global, node);
  if (!records) return base::Fail(records.error());
  return Set(std::move(*records));
}

Outcome Set::Run(std::stop_token stop, proxmox::Cluster& cluster, Sharing sharing) const {
  std::optional<Memo> memo;
  // The Memo lives for this run only, so answers never carry over between runs; {true, 1} shares
  // answers but asks each one only when a check first needs it.
  if (sharing.Memo) {
    memo.emplace(cluster);
    if (sharing.Parallel > 1) WarmUp(stop, *memo, askedBy(records_), sharing.Parallel);
  }
  // The Memo is used through its proxmox::Cluster base, so checks cannot tell whether they are
  // being shared.
  proxmox::Cluster& asked = memo ? static_cast<proxmox::Cluster&>(*memo) : cluster;

  Outcome out;
  for (const auto& check : records_) {
    if (check->Mode().IsOff()) continue;
    auto findings = check->Run(stop, asked);
    if (!findings) {
      // Each failure goes into both lists: wrapped with the check's name in Errors, unwrapped
      // beside the name in Failures.
      out.Errors.push_back(findings.error().Wrap("prüfung " + check->Name()));
      out.Failures.push_back(Failure{check->Name(), findings.error()});
      continue;
    }
    out.Findings.insert(out.Findings.end(), std::make_move_iterator(findings->begin()),
                        std::make_move_iterator(findings->end()));
  }
  return out;
}

std::vector<Findings> Group(const std::vector<Finding>& findings) {
  std::vector<Findings> groups;
  for (const Finding& f : findings) {
    // Subject, Severity and Object play no part in sameness; each finding scans every group made
    // so far.
    auto same = [&](const Findings& g) { return g.Check == f.Check && g.Why == f.Why && g.Action == f.Action; };
    auto it = std::find_if(groups.begin(), groups.end(), same);
    if (it == groups.end()) {
      groups.push_back(Findings{f.Check, f.Why, f.Action, {f.Subject}});
    } else {
      it->Subjects.push_back(f.Subject);
    }
  }
  // Groups of checks b, a, b come out a, b, b, with the two b groups keeping their first-finding
  // order.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Findings& a, const Findings& b) { return a.Check < b.Check; });
  return groups;
}

std::string_view SeverityName(Severity severity) {
  // Any severity other than Critical reads as warning.
  return severity == Severity::Critical ? "critical" : "warning";
}

std::string_view KindName(Object::Kind kind) {
  switch (kind) {
    case Object::Kind::Cluster: return "cluster";
    case Object::Kind::Guest: return "guest";
    case Object::Kind::Node: return "node";
    case Object::Kind::Pool: return "pool";
    case Object::Kind::Replication: return "replication";
  }
  return "cluster";
}

Finding makeFinding(const std::string& check, std::string subject, const FindingKind& kind, Object object) {
  return Finding{check,        std::move(subject), std::string(kind.Why), std::string(kind.Action),
                 kind.Severity, std::move(object)};
}

Object guestObject(int64_t vmid, std::string node) {
  Object o;
  o.Is = Object::Kind::Guest;
  o.VMID = vmid;
  o.Node = std::move(node);
  return o;
}

Object poolObject(std::string node, std::string pool) {
  Object o;
  o.Is = Object::Kind::Pool;
  o.Node = std::move(node);
  o.Pool = std::move(pool);
  return o;
}

Object nodeObject(std::string node, std::vector<std::string> pools) {
  Object o;
  o.Is = Object::Kind::Node;
  o.Node = std::move(node);
  o.Names = std::move(pools);
  return o;
}

Object replicationObject(std::vector<std::string> jobs) {
  Object o;
  o.Is = Object::Kind::Replication;
  o.Names = std::move(jobs);
  return o;
}

Object clusterObject() { return Object{}; }

bool poolIgnored(const std::vector<std::string>& ignore, const std::string& node, const std::string& pool) {
  // Both forms are compared exactly: for node n1 and pool tank, the entries tank and n1/tank
  // match, but n2/tank does not.
  return std::any_of(ignore.begin(), ignore.end(),
                     [&](const std::string& entry) { return entry == pool || entry == node + "/" + pool; });
}

std::string describe(const proxmox::Guest& guest, const proxmox::Guest& full) {
  std::string out = fmt::format("{} {}", guest.Kind == proxmox::kLxc ? "Container" : "VM", guest.VMID);
  // The list entry's own name wins. The node comes only from the full record, so an empty record
  // gives just "VM 101".
  const std::string& name = !guest.Name.empty() ? guest.Name : full.Name;
  if (!name.empty()) out += fmt::format(" ({})", name);
  if (!full.Node.empty()) out += " auf " + full.Node;
  return base::SafeText(out);
}

base::Error cutOff() { return base::Stopped("abgebrochen"); }

}  // namespace korvane::advice
