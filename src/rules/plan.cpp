/*
 * Builds one guest's Plan and applies rule changes to it. NewPlan parses the disk lines once;
 * rules then call SetValue, SetProperty, AddDiskOptions or Skip, and each change is noted but
 * carried out only when the rule's mode is enforce. Plain keys go straight into config_ and
 * fields_, with their first value kept in originals_, while disk options collect in the parsed
 * disks until Fields renders the marked ones.
 */
#include "rules/plan.h"

#include <algorithm>
#include <cassert>

#include "rules/records.h"
#include "rules/rules.h"

namespace korvane::rules {
namespace {

// net followed by one or more digits and nothing else (net0, net12; not net, net0a).
bool isNetwork(std::string_view key) {
  // Plain "net" has size 3 and is rejected; every later character must be a digit.
  if (!key.starts_with("net") || key.size() == 3) return false;
  return std::all_of(key.begin() + 3, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a comma-separated value already holds the property (any value).
bool hasProperty(std::string_view value, std::string_view property) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    // A piece without '=' is compared whole, so a bare flag counts as present;
    // "bridge=vmbr0,rate=10" holds "rate".
    if (piece.substr(0, piece.find('=')) == property) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string piece(const DiskOption& option) { return option.first + "=" + option.second; }

// Byte order of the whole pieces, not of the keys: "iops=5" before "iops_rd=1".
void sortByPiece(DiskOptions& options) {
  std::sort(options.begin(), options.end(),
            [](const DiskOption& a, const DiskOption& b) { return piece(a) < piece(b); });
}

// key=value pieces joined with ",", in the given order.
std::string format(const DiskOptions& options) {
  std::string out;
  for (const auto& option : options) {
    if (!out.empty()) out += ',';
    out += piece(option);
  }
  return out;
}

}  // namespace

std::string_view bus(std::string_view key) {
  // Strips trailing digits: "scsi0" gives "scsi", "virtio12" gives "virtio".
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
  // The map is ordered by key in byte order, so the disks come out sorted.
  for (const auto& [key, value] : plan.config_) {
    auto disk = limits::ParseDisk(key, value);
    // Keys ParseDisk does not accept and CD-ROM drives are left out, so rules never see them.
    if (disk && !disk->IsCDROM()) plan.disks_.push_back(std::move(*disk));
  }
  // changed_ runs index for index with disks_: AddDiskOptions sets a mark, Fields renders and
  // clears it.
  plan.changed_.assign(plan.disks_.size(), false);
  return plan;
}

std::optional<std::string> Plan::Value(std::string_view key) const {
  auto it = config_.find(std::string(key));
  if (it == config_.end()) return std::nullopt;
  return it->second;
}

const proxmox::ConfigMap& Plan::Fields() const {
  // Only disks marked since the last call are rendered, so earlier entries in fields_ stay as they
  // are.
  for (size_t i = 0; i < disks_.size(); ++i) {
    if (!changed_[i]) continue;
    fields_.insert_or_assign(disks_[i].Key, disks_[i].Render());
    changed_[i] = false;
  }
  return fields_;
}

const std::pair<limits::Profile, std::string>& Plan::Profile(const std::string& storage) const {
  auto it = profileCache_.find(storage);
  if (it == profileCache_.end()) {
    // Without a profiles function a storage gets a default profile and an empty place; each
    // storage is looked up once, then served from the cache.
    auto found = profiles_ ? profiles_(storage) : std::pair<limits::Profile, std::string>{};
    it = profileCache_.emplace(storage, std::move(found)).first;
  }
  return it->second;
}

std::vector<std::string> Plan::Networks() const {
  std::vector<std::string> out;
  // Map order is byte order: net0, net1, net10, net2.
  for (auto it = config_.lower_bound("net"); it != config_.end() && it->first.starts_with("net"); ++it) {
    if (isNetwork(it->first)) out.push_back(it->first);
  }
  return out;
}

NoteStatus Plan::record(const Rule& rule, const std::string& key, std::string change, std::string context) {
  // Any mode but enforce gives Reported, and callers then change nothing.
  const NoteStatus status = rule.Mode().IsEnforce() ? NoteStatus::Written : NoteStatus::Reported;
  notes_.push_back(Note{rule.Name(), key, std::move(change), std::move(context), status});
  return status;
}

std::optional<std::string> Plan::Original(std::string_view key) const {
  if (auto it = originals_.find(key); it != originals_.end()) return it->second;
  return Value(key);  // disk lines stay as read
}

std::vector<std::string> Plan::Writers() const {
  std::vector<std::string> out;
  for (const auto& note : notes_) {
    if (note.Status != NoteStatus::Written) continue;
    if (std::find(out.begin(), out.end(), note.Rule) == out.end()) out.push_back(note.Rule);
  }
  return out;
}

void Plan::writeValue(const std::string& key, std::string value) {
  // Only the first write stores the original, so Original gives the value from before any rule, or
  // nullopt if the key was absent.
  if (!originals_.contains(key)) originals_.emplace(key, Value(key));
  fields_.insert_or_assign(key, value);
  config_.insert_or_assign(key, std::move(value));
}

void Plan::Skip(std::string_view rule, std::string_view key, std::string_view reason) {
  notes_.push_back(Note{std::string(rule), std::string(key), {}, std::string(reason), NoteStatus::Skipped});
}

void Plan::SetValue(const Rule& rule, const std::string& key, const std::string& value) {
  // A key already present is left as it is, whatever its value, and no note is made.
  if (config_.contains(key)) return;
  if (record(rule, key, key + "=" + value, {}) == NoteStatus::Written) writeValue(key, value);
}

void Plan::SetProperty(const Rule& rule, const std::string& key, std::string_view property, std::string_view value) {
  auto it = config_.find(key);
  const std::string present = it == config_.end() ? std::string() : it->second;
  // For net0 "virtio=X,bridge=vmbr0" without a rate, the line becomes
  // "virtio=X,bridge=vmbr0,rate=10"; a rate already there leaves it untouched.
  if (hasProperty(present, property)) return;
  const std::string added = std::string(property) + "=" + std::string(value);
  if (record(rule, key, added, {}) != NoteStatus::Written) return;
  // The present pieces keep their order and text; the new one goes last.
  writeValue(key, present.empty() ? added : present + "," + added);
}

void Plan::AddDiskOptions(const Rule& rule, const limits::Disk& disk, std::span<const DiskOption> options,
                          std::string context) {
  // disk must be an element of disks_, since its index is taken from its address.
  assert(&disk >= disks_.data() && &disk < disks_.data() + disks_.size());
  const auto index = static_cast<size_t>(&disk - disks_.data());
  limits::Disk& target = disks_[index];
  DiskOptions kept;
  for (const auto& option : options) {
    // Options the disk already has, with any value, are dropped; when none remain nothing is
    // noted.
    if (!target.Options.contains(option.first)) kept.push_back(option);
  }
  if (kept.empty()) return;
  // Sorted first so the note text is fixed: iops_rd=1 and iops=5 give "iops=5,iops_rd=1".
  sortByPiece(kept);
  if (record(rule, target.Key, format(kept), std::move(context)) != NoteStatus::Written) return;
  // A key handed over twice is noted twice but added once.
  for (auto& [key, value] : kept) target.Options.emplace(std::move(key), std::move(value));
  // Fields renders this disk's line on its next call.
  changed_[index] = true;
}

}  // namespace korvane::rules
