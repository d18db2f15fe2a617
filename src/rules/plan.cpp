#include "rules/plan.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <span>

#include "rules/records.h"
#include "rules/rules.h"

namespace korvane::rules {
namespace {

// net followed by one or more digits and nothing else (net0, net12; not net, net0a).
bool isNetwork(std::string_view key) {
  if (!key.starts_with("net") || key.size() == 3) return false;
  return std::all_of(key.begin() + 3, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a comma-separated value already holds the property (any value).
bool hasProperty(std::string_view value, std::string_view property) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    if (piece.substr(0, piece.find('=')) == property) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

using Option = DiskOption;

// An option the disk lacks, and where it goes among the disk's options.
struct Kept {
  const Option* option;
  std::map<std::string, std::string>::iterator at;
};

// Whether the piece key=value of a sorts before that of b, without building
// the pieces: "iops=5" before "iops_rd=1", "size2=1" before "size=1".
bool pieceLess(const Kept& a, const Kept& b) {
  const std::string_view ak = a.option->first, bk = b.option->first;
  const size_t common = std::min(ak.size(), bk.size());
  if (const int c = ak.substr(0, common).compare(bk.substr(0, common)); c != 0) return c < 0;
  // One key starts the other: the shorter one goes on with "=".
  if (ak.size() != bk.size()) {
    const auto next = static_cast<unsigned char>(ak.size() < bk.size() ? bk[common] : ak[common]);
    if (next != '=') return (ak.size() < bk.size()) == ('=' < next);
  }
  return a.option->first + "=" + a.option->second < b.option->first + "=" + b.option->second;
}

// key=value pieces sorted in byte order and joined with ",".
std::string format(std::span<Kept> options) {
  if (options.size() > 1) std::sort(options.begin(), options.end(), pieceLess);
  size_t size = 0;
  for (const auto& k : options) size += k.option->first.size() + k.option->second.size() + 2;
  std::string out;
  out.reserve(size);
  for (const auto& k : options) {
    if (!out.empty()) out += ',';
    out.append(k.option->first).append("=").append(k.option->second);
  }
  return out;
}

}  // namespace

std::string_view bus(std::string_view key) {
  size_t end = key.size();
  while (end > 0 && key[end - 1] >= '0' && key[end - 1] <= '9') --end;
  return key.substr(0, end);
}

Plan NewPlan(std::string node, proxmox::Kind kind, int64_t vmid, proxmox::ConfigMap config, Profiles profiles) {
  Plan plan;
  plan.node_ = std::move(node);
  plan.kind_ = std::move(kind);
  plan.vmid_ = vmid;
  plan.config_ = std::move(config);
  plan.profiles_ = std::move(profiles);
  plan.disks_.reserve(8);  // most guests have fewer; saves moving disks while growing
  // The map is ordered by key in byte order, so the disks come out sorted.
  for (const auto& [key, value] : plan.config_) {
    auto disk = limits::ParseDisk(key, value);
    if (disk && !disk->IsCDROM()) plan.disks_.push_back(std::move(*disk));
  }
  // Room for a note per disk rule and disk, and a few for the whole guest.
  plan.notes_.reserve(plan.disks_.size() * 4 + 16);
  return plan;
}

std::optional<std::string> Plan::Value(std::string_view key) const {
  auto it = config_.find(std::string(key));
  if (it == config_.end()) return std::nullopt;
  return it->second;
}

const proxmox::ConfigMap& Plan::Fields() const {
  for (size_t i : dirty_) fields_.insert_or_assign(disks_[i].Key, disks_[i].Render());
  dirty_.clear();
  return fields_;
}

const std::pair<limits::Profile, std::string>& Plan::Profile(const std::string& storage) const {
  for (const auto& [name, found] : profileCache_) {
    if (name == storage) return found;
  }
  auto found = profiles_ ? profiles_(storage) : std::pair<limits::Profile, std::string>{};
  return profileCache_.emplace_back(storage, std::move(found)).second;
}

std::vector<std::string> Plan::Networks() const {
  std::vector<std::string> out;
  // Map order is byte order: net0, net1, net10, net2.
  for (auto it = config_.lower_bound("net"); it != config_.end() && it->first.starts_with("net"); ++it) {
    if (isNetwork(it->first)) out.push_back(it->first);
  }
  return out;
}

const std::string& Plan::record(const Rule& rule, std::string_view key, std::string change, std::string context) {
  const std::string& status = rule.Mode().IsEnforce() ? kGeschrieben : kGemeldet;
  notes_.emplace_back(rule.Name(), std::string(key), std::move(change), std::move(context), status);
  return status;
}

void Plan::writeValue(proxmox::ConfigMap::iterator at, const std::string& key, std::string value) {
  fields_.insert_or_assign(key, value);
  if (at != config_.end() && at->first == key) {
    at->second = std::move(value);
  } else {
    config_.emplace_hint(at, key, std::move(value));
  }
}

void Plan::Skip(std::string_view rule, std::string_view key, std::string_view reason) {
  notes_.emplace_back(std::string(rule), std::string(key), std::string(), std::string(reason), kUebersprungen);
}

void Plan::SetValue(const Rule& rule, const std::string& key, const std::string& value) {
  const auto at = config_.lower_bound(key);
  if (at != config_.end() && at->first == key) return;
  if (record(rule, key, key + "=" + value, {}) == kGeschrieben) writeValue(at, key, value);
}

void Plan::SetProperty(const Rule& rule, const std::string& key, std::string_view property, std::string_view value) {
  const auto at = config_.lower_bound(key);
  const bool found = at != config_.end() && at->first == key;
  const std::string_view present = found ? std::string_view(at->second) : std::string_view();
  if (hasProperty(present, property)) return;
  std::string piece;
  piece.reserve(property.size() + 1 + value.size());
  piece.append(property).append("=").append(value);
  if (record(rule, key, piece, {}) != kGeschrieben) return;
  // The present pieces keep their order and text; the new one goes last.
  if (present.empty()) return writeValue(at, key, std::move(piece));
  std::string joined;
  joined.reserve(present.size() + 1 + piece.size());
  joined.append(present).append(",").append(piece);
  writeValue(at, key, std::move(joined));
}

void Plan::AddDiskOptions(const Rule& rule, const limits::Disk& disk, std::span<const DiskOption> options,
                          std::string context) {
  assert(&disk >= disks_.data() && &disk < disks_.data() + disks_.size());
  const auto index = static_cast<size_t>(&disk - disks_.data());
  limits::Disk& target = disks_[index];

  // Rules hand over a few options at a time; keep them off the heap.
  constexpr size_t kInline = 24;
  std::array<Kept, kInline> inlineKept;
  std::vector<Kept> heapKept;
  if (options.size() > kInline) heapKept.resize(options.size());
  const std::span<Kept> buffer = heapKept.empty() ? std::span<Kept>(inlineKept) : heapKept;
  size_t n = 0;
  for (const auto& option : options) {
    const auto at = target.Options.lower_bound(option.first);
    if (at == target.Options.end() || at->first != option.first) buffer[n++] = {&option, at};
  }
  if (n == 0) return;
  const std::span<Kept> kept = buffer.first(n);
  if (record(rule, target.Key, format(kept), std::move(context)) != kGeschrieben) return;
  for (const auto& k : kept) target.Options.emplace_hint(k.at, k.option->first, k.option->second);
  if (std::find(dirty_.begin(), dirty_.end(), index) == dirty_.end()) dirty_.push_back(index);
}

}  // namespace korvane::rules
