// zfs_health, zfs_redundancy and memory_overcommit: what each online node's
// pools and memory say about its hardware.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <fmt/format.h>

#include "advice/checks.h"
#include "base/text.h"

namespace korvane::advice {

namespace {

const char* const kPoolWhy =
    "ZFS hat beim Lesen etwas gefunden, das nicht zu seiner Prüfsumme passt, oder ein Gerät als gestört eingestuft. "
    "Unbehandelt wächst das.";
const char* const kPoolAction =
    "Auf dem Node \"zpool status -v\" ansehen. Betroffene Dateien aus der Sicherung zurückholen, danach \"zpool "
    "clear\" und einen Scrub — erst der zeigt, ob es bei diesem einen Mal blieb.";
const char* const kManyPoolsWhy =
    "Zwei unabhängige Laufwerke fangen nicht gleichzeitig an, Daten zu verfälschen. Das deutet auf eine Ursache "
    "oberhalb der Laufwerke hin — Arbeitsspeicher, Speichercontroller oder PCIe-Pfad.";
const char* const kManyPoolsAction =
    "SMART der Laufwerke prüfen: Melden sie null Medienfehler, sind sie wahrscheinlich unschuldig. Ohne ECC-Speicher "
    "ist ein Speicherfehler dann der naheliegende Verdacht — ein memtest findet ihn oft nicht, weil er den "
    "Speichercontroller unter gemischter Last nicht nachbildet.";
const char* const kRedundancyWhy =
    "ZFS erkennt einen Prüfsummenfehler, kann ihn ohne zweite Kopie aber nicht beheben. Die betroffene Datei ist dann "
    "verloren.";
const char* const kRedundancyAction =
    "Das lässt sich nachträglich nicht ändern, ein Pool wächst nicht zum Spiegel. Wichtig ist deshalb die Sicherung — "
    "und ein regelmäßiger Scrub, damit ein Fehler auffällt, solange die Sicherung noch gut ist.";

// The memory kind has no action constant: Run builds the action text with the configured threshold
// and picks the severity per node.
const char* const kMemoryWhy =
    "Der Host braucht selbst Hauptspeicher — ZFS für seinen Lesezwischenspeicher, eine Sicherung für ihre Puffer, der "
    "Kernel ohnehin. Wird es eng, lagert der Node aus; kann er das nicht, greift sich der OOM-Killer einen Gast.";

// A pool at fault is urgent: what it damages is data. Everything else is
// advice, except a node that has promised more memory than it has.
const FindingKind kPool{kPoolWhy, kPoolAction, Severity::Critical};
const FindingKind kManyPools{kManyPoolsWhy, kManyPoolsAction, Severity::Critical};
const FindingKind kRedundancy{kRedundancyWhy, kRedundancyAction, Severity::Warning};

// This is the error line of a pool with no known errors; poolFault treats it the same as an empty
// error text.
const char* const kNoDataErrors = "No known data errors";

// An error count as a whole number; Proxmox VE hands over "1.2K" as 1.2, which
// is shown as it came.
std::string count(double n) {
  // Whole values below 9.0e15 stay under 2^53, so the cast is exact. 3.0 gives "3" and 1.2 gives
  // "1.2", while infinity or NaN fall through to the plain formatting.
  if (n == std::trunc(n) && std::fabs(n) < 9.0e15) return fmt::format("{}", static_cast<int64_t>(n));
  return fmt::format("{}", n);
}

bool isPoolNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  // The builtin returns true on overflow, and the sign of b then says which end was passed: max
  // plus 1 gives max, and min plus -1 gives min.
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// promised × 100 ÷ total, truncated; past 64 bits worked out wider.
int64_t percentOf(int64_t promised, int64_t total) {
  int64_t scaled = 0;
  // total must not be zero; MemoryOvercommit only passes nodes whose MaxMem is above zero. For
  // example, 40 GiB promised of 32 GiB gives 125.
  if (!__builtin_mul_overflow(promised, int64_t{100}, &scaled)) return scaled / total;
  using limits = std::numeric_limits<int64_t>;
  // Only promised values past about 9.2e16 bytes reach this line. The long double quotient is
  // clamped to the int64 range before the cast.
  long double share = static_cast<long double>(promised) * 100 / static_cast<long double>(total);
  if (share >= static_cast<long double>(limits::max())) return limits::max();
  if (share <= static_cast<long double>(limits::min())) return limits::min();
  return static_cast<int64_t>(share);
}

}  // namespace

// WarmUp filters nodes with this same test, so the pool lists it prefetches belong to the nodes
// the two ZFS checks visit.
bool asksNode(const proxmox::Node& node) { return node.Online() && proxmox::ValidNodeName(node.Name); }

// What the API takes as a pool name: a letter first, a letter or digit last,
// letters, digits, "-", "_" and "." between.
bool validPoolName(std::string_view pool) {
  // "rpool" passes, "1pool" fails on its first character, "pool-" fails on its last, and "a" fails
  // on length. WarmUp also uses this test, so a rejected name is never queried.
  if (pool.size() < 2 || !isAlpha(pool.front()) || !isAlnum(pool.back())) return false;
  return std::all_of(pool.begin(), pool.end(), isPoolNameChar);
}

std::string_view shortDeviceName(std::string_view device) {
  size_t slash = device.rfind('/');
  // "/dev/disk/by-id/ata-X" gives "ata-X", a name without a slash stays whole, and a trailing
  // slash leaves an empty name.
  return slash == std::string_view::npos ? device : device.substr(slash + 1);
}

std::string poolFault(const proxmox::ZFSStatus& status) {
  std::vector<std::string> parts;
  // There are up to three parts, joined by "; ": a state other than ONLINE, an error text other
  // than the stock one, and each faulty device's read, write and checksum counters, e.g. "Zustand
  // DEGRADED; Fehlerzähler an sda (L0/S0/P3)".
  if (status.State != "ONLINE") parts.push_back("Zustand " + status.State);
  if (!status.Errors.empty() && status.Errors != kNoDataErrors) parts.push_back(status.Errors);
  auto faulty = status.FaultyDevices();
  if (!faulty.empty()) {
    std::vector<std::string> devices;
    for (const proxmox::ZFSVdev& d : faulty) {
      devices.push_back(fmt::format("{} (L{}/S{}/P{})", shortDeviceName(d.Name), count(d.Read), count(d.Write),
                                    count(d.Cksum)));
    }
    parts.push_back(fmt::format("Fehlerzähler an {}", fmt::join(devices, ", ")));
  }
  // This is reached when Healthy() was false for a reason none of the three parts shows.
  if (parts.empty()) return "auffällig";
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string gib(int64_t bytes) {
  // Divides by 2^30 and keeps one decimal, so 34359738368 bytes gives "32.0 GiB".
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / 1073741824.0);
}

namespace detail {

ZFSHealth::ZFSHealth() : Declared("zfs_health") {}

// WarmUp answers these with the node list, each asked node's pool list and each valid pool's
// status, which Run's calls then read.
Questions ZFSHealth::Asks() const { return {.Nodes = true, .Pools = true}; }

base::Result<std::vector<Finding>> ZFSHealth::Run(std::stop_token stop, proxmox::Cluster& cluster) const {
  auto nodes = cluster.Nodes(stop);
  if (!nodes) return base::Fail(nodes.error());
  std::vector<Finding> out;
  // Nodes are visited in the order the cluster lists them. Any failed read ends the check with
  // that error and drops the findings of earlier nodes.
  for (const proxmox::Node& node : *nodes) {
    if (!asksNode(node)) continue;
    auto found = findingsOfNode(stop, cluster, node.Name);
    if (!found) return base::Fail(found.error());
    out.insert(out.end(), found->begin(), found->end());
  }
  return out;
}

base::Result<std::vector<Finding>> ZFSHealth::findingsOfNode(std::stop_token stop, proxmox::Cluster& cluster,
                                                             const std::string& node) const {
  auto pools = cluster.ZFSPools(stop, node);
  if (!pools) return base::Fail(pools.error());
  std::vector<Finding> out;
  std::vector<std::string> withErrorCounts;
  for (const proxmox::ZFSPool& pool : *pools) {
    // Invalid or ignored pools are neither queried nor counted toward the many-pools finding.
    if (!validPoolName(pool.Name) || poolIgnored(Ignore, node, pool.Name)) continue;
    auto status = cluster.ZFSPoolStatus(stop, node, pool.Name);
    if (!status) return base::Fail(status.error());
    if (status->Healthy()) continue;
    out.push_back(makeFinding(name, base::SafeText(fmt::format("Pool {} auf {}: {}", pool.Name, node, poolFault(*status))),
                              kPool, poolObject(node, pool.Name)));
    // Only device error counters count here. A pool that is merely not ONLINE, or that has error
    // text, gets its own finding but does not add to the node's tally.
    if (!status->FaultyDevices().empty()) withErrorCounts.push_back(pool.Name);
  }
  // Two or more such pools on one node add a Critical finding on top of each pool's own, e.g.
  // "pve1: Fehlerzähler auf mehreren Pools (rpool, tank)". A single pool never does.
  if (withErrorCounts.size() >= 2) {
    std::string subject = base::SafeText(
        fmt::format("{}: Fehlerzähler auf mehreren Pools ({})", node, fmt::join(withErrorCounts, ", ")));
    out.push_back(makeFinding(name, std::move(subject), kManyPools, nodeObject(node, withErrorCounts)));
  }
  return out;
}

ZFSRedundancy::ZFSRedundancy() : Declared("zfs_redundancy") {}

Questions ZFSRedundancy::Asks() const { return {.Nodes = true, .Pools = true}; }

base::Result<std::vector<Finding>> ZFSRedundancy::Run(std::stop_token stop, proxmox::Cluster& cluster) const {
  auto nodes = cluster.Nodes(stop);
  if (!nodes) return base::Fail(nodes.error());
  std::vector<Finding> out;
  for (const proxmox::Node& node : *nodes) {
    if (!asksNode(node)) continue;
    auto pools = cluster.ZFSPools(stop, node.Name);
    if (!pools) return base::Fail(pools.error());
    for (const proxmox::ZFSPool& pool : *pools) {
      if (!validPoolName(pool.Name) || poolIgnored(Ignore, node.Name, pool.Name)) continue;
      auto status = cluster.ZFSPoolStatus(stop, node.Name, pool.Name);
      if (!status) return base::Fail(status.error());
      // Redundant() alone decides and pool health plays no part, so a healthy pool without
      // redundancy still gets a finding.
      if (status->Redundant()) continue;
      out.push_back(makeFinding(name,
                                base::SafeText(fmt::format("Pool {} auf {} hat keine Redundanz", pool.Name, node.Name)),
                                kRedundancy, poolObject(node.Name, pool.Name)));
    }
  }
  return out;
}

MemoryOvercommit::MemoryOvercommit() : Declared("memory_overcommit") {}

Questions MemoryOvercommit::Asks() const { return {.ListGuests = true, .Nodes = true}; }

base::Status MemoryOvercommit::Validate() const {
  if (auto s = Base::Validate(); !s) return s;
  // The base rules are checked first and their failure is returned as is. Because MaxPercent is
  // capped at 100, any node past its whole memory always yields a finding.
  if (MaxPercent < 1 || MaxPercent > 100) {
    return base::Failf("max_percent muss zwischen 1 und 100 liegen, ist {}", MaxPercent);
  }
  return base::Ok();
}

base::Result<std::vector<Finding>> MemoryOvercommit::Run(std::stop_token stop, proxmox::Cluster& cluster) const {
  auto nodes = cluster.Nodes(stop);
  if (!nodes) return base::Fail(nodes.error());
  auto guests = cluster.ListGuests(stop);
  if (!guests) return base::Fail(guests.error());

  std::map<std::string, int64_t> promised;  // by node name
  for (const proxmox::Guest& g : *guests) {
    if (stop.stop_requested()) return base::Fail(cutOff());
    // Only running guests count. They are summed by node name with saturation, so huge MaxMem
    // values clamp instead of wrapping.
    if (g.Running()) promised[g.Node] = saturatingAdd(promised[g.Node], g.MaxMem);
  }
  std::vector<const proxmox::Node*> candidates;
  for (const proxmox::Node& n : *nodes) {
    // Requiring MaxMem above zero keeps percentOf from dividing by zero; offline and ignored nodes
    // are left out.
    if (n.Online() && n.MaxMem > 0 && std::find(Ignore.begin(), Ignore.end(), n.Name) == Ignore.end()) {
      candidates.push_back(&n);
    }
  }
  // Sorting by name makes the findings' order independent of the order in which the API lists
  // nodes.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const proxmox::Node* a, const proxmox::Node* b) { return a->Name < b->Name; });

  const std::string action = fmt::format(
      "Gästen Speicher wegnehmen oder welche auf einen anderen Node verschieben. Die Grenze steht auf {} % und lässt "
      "sich unter advice.memory_overcommit.max_percent verschieben.",
      MaxPercent);
  std::vector<Finding> out;
  for (const proxmox::Node* n : candidates) {
    auto it = promised.find(n->Name);
    // A node with no running guests counts 0, so it stays at 0 % and never yields a finding.
    const int64_t sum = it == promised.end() ? 0 : it->second;
    const int64_t percent = percentOf(sum, n->MaxMem);
    // On a 32 GiB node with MaxPercent 90, 28 GiB gives 87 and no finding, 30 GiB gives 93
    // (truncated from 93.75) and a Warning, and 40 GiB gives 125 and a Critical. Exactly
    // MaxPercent does not fire, and exactly 100 stays a Warning.
    if (percent <= MaxPercent) continue;
    // Past the whole of the node's memory the OOM killer is a matter of time.
    const FindingKind kind{kMemoryWhy, action, percent > 100 ? Severity::Critical : Severity::Warning};
    out.push_back(makeFinding(name,
                              base::SafeText(fmt::format("{}: laufende Gäste haben {} von {} zugesagt ({} %)", n->Name,
                                                         gib(sum), gib(n->MaxMem), percent)),
                              kind, nodeObject(n->Name)));
  }
  return out;
}

}  // namespace detail
}  // namespace korvane::advice
