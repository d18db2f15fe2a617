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

// Byte-order comparison of key=value pieces without building them.
int comparePieces(const Option& a, const Option& b) {
  const std::array<std::string_view, 3> pa{a.first, "=", a.second}, pb{b.first, "=", b.second};
  size_t ia = 0, ib = 0;
  std::string_view sa = pa[0], sb = pb[0];
  for (;;) {
    while (sa.empty() && ++ia < pa.size()) sa = pa[ia];
    while (sb.empty() && ++ib < pb.size()) sb = pb[ib];
    if (sa.empty() || sb.empty()) return sa.empty() == sb.empty() ? 0 : (sa.empty() ? -1 : 1);
    const size_t n = std::min(sa.size(), sb.size());
    if (const int c = sa.substr(0, n).compare(sb.substr(0, n)); c != 0) return c;
    sa.remove_prefix(n);
    sb.remove_prefix(n);
  }
}

// Whether a's piece sorts before b's: "iops=5" before "iops_rd=1", "size2=1"
// before "size=1". Keys mostly differ before one ends and then decide alone.
bool pieceLess(const Option* a, const Option* b) {
  const std::string_view ak = a->first, bk = b->first;
  if (!ak.empty() && !bk.empty() && ak[0] != bk[0]) {
    return static_cast<unsigned char>(ak[0]) < static_cast<unsigned char>(bk[0]);
  }
  const size_t common = std::min(ak.size(), bk.size());
  if (const int c = ak.substr(0, common).compare(bk.substr(0, common)); c != 0) return c < 0;
  return comparePieces(*a, *b) < 0;
}

// The parts written one after another into one string, sized once; cheaper
// than a row of appends for the short texts here.
std::string concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.resize_and_overwrite(size, [&](char* d, size_t) {
    for (std::string_view p : parts) d = std::copy(p.begin(), p.end(), d);
    return size;
  });
  return out;
}

// key=value pieces sorted in byte order and joined with ",".
std::string format(std::span<const Option*> options) {
  if (options.size() == 1) return concat({options[0]->first, "=", options[0]->second});
  // Few options: insertion sort.
  for (size_t i = 1; i < options.size(); ++i) {
    const Option* o = options[i];
    size_t j = i;
    for (; j > 0 && pieceLess(o, options[j - 1]); --j) options[j] = options[j - 1];
    options[j] = o;
  }
  size_t size = options.size() - 1;
  for (const Option* o : options) size += o->first.size() + 1 + o->second.size();
  std::string out;
  out.resize_and_overwrite(size, [&](char* d, size_t) {
    for (const Option* o : options) {
      if (o != options.front()) *d++ = ',';
      d = std::copy(o->first.begin(), o->first.end(), d);
      *d++ = '=';
      d = std::copy(o->second.begin(), o->second.end(), d);
    }
    return size;
  });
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
  const std::string* value = lookup(std::string(key)).value;
  if (!value) return std::nullopt;
  return *value;
}

bool Plan::ValueIs(std::string_view key, std::string_view value) const {
  const std::string* present = lookup(std::string(key)).value;
  return present && *present == value;
}

bool Plan::isDisk(std::string_view key) const {
  if (!limits::IsDiskKey(key)) return false;
  const auto it = std::lower_bound(disks_.begin(), disks_.end(), key,
                                   [](const limits::Disk& d, std::string_view k) { return std::string_view(d.Key) < k; });
  return it != disks_.end() && it->Key == key;
}

Plan::Slot Plan::lookup(const std::string& key) const {
  Slot slot{isDisk(key), fields_.lower_bound(key), nullptr};
  // fields_ holds every enforced write but also, once Fields was read, the
  // rendered disk lines, which are not the configuration's values.
  if (!slot.disk && slot.field != fields_.end() && slot.field->first == key) {
    slot.value = &slot.field->second;
    return slot;
  }
  if (auto it = config_.find(key); it != config_.end()) slot.value = &it->second;
  return slot;
}

const proxmox::ConfigMap& Plan::Fields() const {
  // The bits run in key order, so each disk's place in fields_ is at or
  // after the previous one's.
  auto at = fields_.begin();
  for (size_t i = 0; dirty_ != 0; ++i, dirty_ >>= 1) {
    if (!(dirty_ & 1)) continue;
    const std::string& key = disks_[i].Key;
    while (at != fields_.end() && at->first < key) ++at;
    if (at != fields_.end() && at->first == key) {
      at->second = disks_[i].Render();
    } else {
      at = fields_.emplace_hint(at, key, disks_[i].Render());
    }
  }
  for (size_t i : dirtyMore_) fields_.insert_or_assign(disks_[i].Key, disks_[i].Render());
  dirtyMore_.clear();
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
  // Map order is byte order: net0, net1, net10, net2.
  auto cards = [](const proxmox::ConfigMap& m) {
    auto it = m.lower_bound("net");
    auto end = it;
    while (end != m.end() && end->first.starts_with("net")) ++end;
    return std::pair(it, end);
  };
  const auto [first, last] = cards(config_);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(std::count_if(first, last, [](const auto& e) { return isNetwork(e.first); })));
  for (auto it = first; it != last; ++it) {
    if (isNetwork(it->first)) out.push_back(it->first);
  }
  // Cards that enforced writes added.
  const size_t read = out.size();
  const auto [wFirst, wLast] = cards(fields_);
  for (auto it = wFirst; it != wLast; ++it) {
    if (isNetwork(it->first) && !config_.contains(it->first)) out.push_back(it->first);
  }
  if (out.size() > read) std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(read), out.end());
  return out;
}

// Mode::IsEnforce, without its comparison against a C string.
bool Plan::isEnforce(const Rule& rule) { return std::string_view(rule.Mode().Text()) == "enforce"; }

const std::string& Plan::record(const Rule& rule, const std::string& key, std::string&& change, std::string&& context) {
  const std::string& status = isEnforce(rule) ? kGeschrieben : kGemeldet;
  notes_.emplace_back(rule.Name(), key, std::move(change), std::move(context), status);
  return status;
}

void Plan::writeValue(const Slot& slot, const std::string& key, std::string value) {
  // A value is written once, into fields_, where lookup finds it. A disk key
  // keeps its value in config_ too: its fields_ entry becomes the rendered
  // line when the disk itself changes.
  if (slot.disk) config_.insert_or_assign(key, value);
  if (slot.field != fields_.end() && slot.field->first == key) {
    slot.field->second = std::move(value);
  } else {
    fields_.emplace_hint(slot.field, key, std::move(value));
  }
}

void Plan::Skip(std::string_view rule, std::string_view key, std::string_view reason) {
  notes_.emplace_back(std::string(rule), std::string(key), std::string(), std::string(reason), kUebersprungen);
}

void Plan::SetValue(const Rule& rule, const std::string& key, const std::string& value) {
  const Slot slot = lookup(key);
  if (slot.value) return;
  if (record(rule, key, concat({key, "=", value}), std::string()) == kGeschrieben) writeValue(slot, key, value);
}

void Plan::SetProperty(const Rule& rule, const std::string& key, std::string_view property, std::string_view value) {
  const Slot slot = lookup(key);
  const std::string_view present = slot.value ? std::string_view(*slot.value) : std::string_view();
  if (hasProperty(present, property)) return;
  if (record(rule, key, concat({property, "=", value}), std::string()) != kGeschrieben) return;
  // The present pieces keep their order and text; the new one goes last.
  if (present.empty()) return writeValue(slot, key, notes_.back().Change);
  writeValue(slot, key, concat({present, ",", property, "=", value}));
}

void Plan::AddDiskOptions(const Rule& rule, const limits::Disk& disk, std::span<const DiskOption> options,
                          std::string context) {
  assert(&disk >= disks_.data() && &disk < disks_.data() + disks_.size());
  const auto index = static_cast<size_t>(&disk - disks_.data());
  limits::Disk& target = disks_[index];

  // Most rules hand over a single flag. Written with a value, its piece on
  // the disk line is the note's change too.
  if (options.size() == 1) {
    const Option& o = options.front();
    if (target.Options.contains(o.first)) return;
    if (isEnforce(rule) && !o.second.empty()) {
      const std::string_view piece = target.Options.add(o.first, o.second);
      record(rule, target.Key, std::string(piece), std::move(context));
      return markDirty(index);
    }
    if (record(rule, target.Key, concat({o.first, "=", o.second}), std::move(context)) != kGeschrieben) return;
    target.Options.add(o.first, o.second);
    return markDirty(index);
  }

  // The others a few options at a time; keep them off the heap.
  constexpr size_t kInline = 24;
  std::array<const Option*, kInline> inlineKept;
  std::vector<const Option*> heapKept;
  if (options.size() > kInline) heapKept.resize(options.size());
  const std::span<const Option*> buffer = heapKept.empty() ? std::span<const Option*>(inlineKept) : heapKept;
  size_t n = 0;
  bool twice = false;  // a key handed over twice: noted twice, added once
  for (const auto& option : options) {
    if (target.Options.contains(option.first)) continue;
    const auto before = buffer.first(n);
    twice = twice || std::any_of(before.begin(), before.end(), [&](const Option* k) { return k->first == option.first; });
    buffer[n++] = &option;
  }
  if (n == 0) return;
  const std::span<const Option*> kept = buffer.first(n);
  if (record(rule, target.Key, format(kept), std::move(context)) != kGeschrieben) return;
  for (const Option* o : kept) {
    if (twice) {
      target.Options.insert(o->first, o->second);
    } else {
      target.Options.add(o->first, o->second);
    }
  }
  markDirty(index);
}

void Plan::markDirty(size_t index) {
  if (index < 64) {
    dirty_ |= uint64_t{1} << index;
  } else if (std::find(dirtyMore_.begin(), dirtyMore_.end(), index) == dirtyMore_.end()) {
    dirtyMore_.push_back(index);
  }
}

}  // namespace korvane::rules
