/*
 * Implements the checks and helpers behind the cluster records: validation of node names and guest
 * numbers, reading a task's ID as a guest number, the storage content test, ZFS health and
 * redundancy over the vdev tree, and backup job selection. Backup job fields arrive as raw JSON
 * and are turned to text by ConfigText; Selection reads them once into sets, which Selects then
 * tests for each guest. The remaining helpers sort node names, drop guests of unknown kinds, build
 * config paths and decode configurations.
 */
#include "proxmox/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "proxmox/json_text.h"

namespace korvane::proxmox {

bool ValidNodeName(std::string_view name) {
  // For example "pve-1" passes, while "-pve", "pve-" and a 64-character name fail.
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool ValidVMID(int64_t vmid) { return vmid >= 100 && vmid <= 999'999'999; }

// "+150" gives 150; "-150" parses but fails ValidVMID, and so does "099" (99). A leading zero is
// kept, so "0150" gives 150.
std::optional<int64_t> Task::VMID() const {
  std::string_view s = ID;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that the minimum of int64 fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int64_t digit = c - '0';
    // The value stays at or below zero, and this refuses any step that would go below the minimum.
    // C++ division rounds toward zero, so the bound is exact.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so an unsigned "9223372036854775808" is refused
    // rather than negated.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  if (!ValidVMID(value)) return std::nullopt;
  return value;
}

bool Storage::HoldsGuests() const {
  std::string_view rest = Content;
  while (true) {
    size_t comma = rest.find(',');
    // Each comma-separated piece is trimmed before the comparison, so "iso, images" holds guests.
    // An empty Content yields one empty piece and gives false.
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (piece == "images" || piece == "rootdir") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

namespace {

void collectFaulty(const std::vector<ZFSVdev>& devices, std::vector<ZFSVdev>& out) {
  for (const ZFSVdev& device : devices) {
    if (device.IsLeaf() && device.Faulty()) out.push_back(device);
    // Children are searched even below a faulty device, so faults in nested groups are collected
    // too.
    collectFaulty(device.Children, out);
  }
}

bool holdsRedundantGroup(const std::vector<ZFSVdev>& devices) {
  for (const ZFSVdev& device : devices) {
    if (!device.IsLeaf()) {
      std::string name = device.Name;
      // Lower-casing lets names such as "Mirror-0" count. Only non-leaf entries are groups.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name.starts_with("mirror") || name.starts_with("raidz") || name.starts_with("draid")) return true;
    }
    if (holdsRedundantGroup(device.Children)) return true;
  }
  return false;
}

}  // namespace

std::vector<ZFSVdev> ZFSStatus::FaultyDevices() const {
  std::vector<ZFSVdev> out;
  collectFaulty(Children, out);
  return out;
}

bool ZFSStatus::Healthy() const {
  return State == "ONLINE" && Errors == "No known data errors" && FaultyDevices().empty();
}

// The root's children are the pool's own vdev, named like the pool, and
// beside it the sections logs, special, dedup, cache and spares: a mirrored
// log does not protect the data, so only the pool's own subtree counts. An
// answer without such a child is looked at whole.
bool ZFSStatus::Redundant() const {
  for (const ZFSVdev& child : Children) {
    // The first child whose name equals the pool's name decides the answer alone.
    if (child.Name == Name) return holdsRedundantGroup({child});
  }
  return holdsRedundantGroup(Children);
}

bool Options::HasBandwidthLimit(const std::string& operation) const {
  auto set = [this](const std::string& key) {
    auto it = BandwidthLimits.find(key);
    // A key that is present but has an empty raw value counts as unset.
    return it != BandwidthLimits.end() && !it->second.empty();
  };
  return set(operation) || set("default");
}

namespace {

// A flag as Proxmox VE writes it (1, 0) or as JSON would (true, false), also
// quoted; anything else counts as set.
bool flagSet(const RawJSON& raw) {
  std::string text = ConfigText(raw);
  // Any other text, such as "2" or "yes", counts as set.
  return !(text.empty() || text == "0" || text == "false");
}

// The VMIDs a guest list names ("100,101", blanks and semicolons also
// separate); pieces that are no whole number name none.
std::unordered_set<int64_t> listedVMIDs(const RawJSON& raw) {
  std::unordered_set<int64_t> out;
  const std::string text = ConfigText(raw);
  std::string_view rest = text;
  auto separator = [](char c) { return c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c)); };
  while (!rest.empty()) {
    size_t start = 0;
    while (start < rest.size() && separator(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !separator(rest[end])) ++end;
    std::string_view piece = rest.substr(start, end - start);
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (!piece.empty() && ec == std::errc() && ptr == piece.data() + piece.size()) out.insert(value);
    rest.remove_prefix(end);
  }
  return out;
}

}  // namespace

bool ReplicationJob::Disabled() const { return flagSet(Disable); }

// An absent key counts as on; otherwise the same flag rule as elsewhere applies.
bool BackupJob::IsEnabled() const { return ConfigText(Enabled).empty() || flagSet(Enabled); }

bool BackupJob::Selects(const Guest& guest) const { return Selection().Selects(guest); }

BackupSelection BackupJob::Selection() const {
  BackupSelection s;
  s.All = flagSet(All);
  s.Node = Node;
  // Listed depends only on whether vmid is present. A vmid that parses to no numbers therefore
  // selects nothing, and the pool is not consulted.
  s.Listed = !ConfigText(VMID).empty();
  if (s.Listed) s.VMIDs = listedVMIDs(VMID);
  s.Pool = Pool;
  s.Excluded = listedVMIDs(Exclude);
  return s;
}

bool BackupSelection::Selects(const Guest& guest) const {
  // Exclusion is checked first, so it overrides all, the vmid list and the pool.
  if (Excluded.contains(guest.VMID)) return false;
  if (All) return Node.empty() || Node == guest.Node;
  if (Listed) return VMIDs.contains(guest.VMID);
  return !Pool.empty() && Pool == guest.Pool;
}

base::Result<std::vector<std::string>> NodeNames(std::stop_token stop, Cluster& cluster) {
  auto nodes = cluster.Nodes(stop);
  if (!nodes) return base::Fail(nodes.error());
  std::vector<std::string> names;
  names.reserve(nodes->size());
  for (const Node& node : *nodes) names.push_back(node.Name);
  // Sorting gives the same order whatever order the cluster lists its nodes in.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

template <class G>
std::vector<G> keepKnownKinds(std::vector<G> guests) {
  // std::erase_if keeps the order of the remaining guests.
  std::erase_if(guests, [](const G& g) { return g.Kind != kQemu && g.Kind != kLxc; });
  return guests;
}

}  // namespace

std::vector<Guest> onlyKnownKinds(std::vector<Guest> guests) { return keepKnownKinds(std::move(guests)); }

std::vector<GuestRef> onlyKnownKinds(std::vector<GuestRef> guests) { return keepKnownKinds(std::move(guests)); }

base::Result<std::vector<GuestRef>> Client::ListGuestRefs(std::stop_token stop) {
  auto guests = ListGuests(stop);
  if (!guests) return base::Fail(guests.error());
  std::vector<GuestRef> refs;
  refs.reserve(guests->size());
  // Node and kind are moved out of the local copy of the guest list, which is discarded
  // afterwards.
  for (auto& g : *guests) refs.push_back({g.VMID, std::move(g.Node), std::move(g.Kind)});
  return refs;
}

std::string guestPath(const std::string& node, const Kind& kind, int64_t vmid) {
  // For example node "pve1", kind "qemu" and vmid 100 give "/nodes/pve1/qemu/100/config". The
  // segments are inserted as given, without escaping.
  return fmt::format("/nodes/{}/{}/{}/config", node, kind, vmid);
}

ConfigMap decodeConfig(const std::map<std::string, RawJSON>& raw) {
  ConfigMap out;
  for (const auto& [key, value] : raw) {
    // Both maps share the same key order, so hinting at the end makes each insertion constant
    // time.
    out.emplace_hint(out.end(), key, ConfigText(value));
  }
  return out;
}

}  // namespace korvane::proxmox
