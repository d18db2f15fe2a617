#include "limits/limits.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

namespace korvane::limits {
namespace {

// Every limit key, the four groups one after another.
constexpr std::array<std::string_view, 18> kKeys{
    "mbps",    "mbps_max", "bps_max_length",                                                        //
    "mbps_rd", "mbps_wr",  "mbps_rd_max",    "mbps_wr_max", "bps_rd_max_length",  "bps_wr_max_length",  //
    "iops",    "iops_max", "iops_max_length",                                                       //
    "iops_rd", "iops_wr",  "iops_rd_max",    "iops_wr_max", "iops_rd_max_length", "iops_wr_max_length",
};

// A set of limit keys, bit i standing for kKeys[i].
using KeySet = uint32_t;

// A run of kKeys.
struct Group {
  size_t first;
  size_t count;
  KeySet keys() const { return ((KeySet{1} << count) - 1) << first; }
};

// The four key groups, in the order Missing and CheckProfile walk them.
constexpr Group bandwidthCombined{0, 3};
constexpr Group bandwidthSplit{3, 6};
constexpr Group operationsCombined{9, 3};
constexpr Group operationsSplit{12, 6};

// Groups that cannot be set together on one disk: Proxmox VE refuses a
// combined limit next to its read/write split.
struct ExclusiveRow {
  Group combined;
  Group split;
};

constexpr std::array<ExclusiveRow, 2> exclusive{{
    {bandwidthCombined, bandwidthSplit},
    {operationsCombined, operationsSplit},
}};

// The index of a limit key in kKeys, or -1.
int keyIndex(std::string_view key) {
  // Every limit key starts with mbps, bps_ or iops: most options are ruled
  // out there.
  if (!key.starts_with("mbps") && !key.starts_with("iops") && !key.starts_with("bps_")) return -1;
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

KeySet keySet(std::string_view key) {
  const int i = keyIndex(key);
  return i < 0 ? 0 : KeySet{1} << i;
}

bool anySet(const Group& group, KeySet set) { return (group.keys() & set) != 0; }

// The limit keys that the disk's present options rule out.
KeySet blockedKeys(const Disk& disk) {
  KeySet present = 0;
  for (const auto& [key, value] : disk.Options) present |= keySet(key);
  KeySet blocked = 0;
  for (const auto& row : exclusive) {
    if (anySet(row.combined, present)) blocked |= row.split.keys();
    if (anySet(row.split, present)) blocked |= row.combined.keys();
  }
  return blocked;
}

std::vector<std::string> concat(std::initializer_list<Group> groups) {
  std::vector<std::string> out;
  for (const Group& g : groups) {
    for (size_t i = g.first; i < g.first + g.count; ++i) out.emplace_back(kKeys[i]);
  }
  return out;
}

std::string join(const Group& group, std::string_view sep) {
  std::string out;
  for (size_t i = group.first; i < group.first + group.count; ++i) {
    if (!out.empty()) out += sep;
    out += kKeys[i];
  }
  return out;
}

// Whether piece a sorts before piece b; most differ in the first byte.
bool pieceLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys =
      concat({bandwidthCombined, bandwidthSplit, operationsCombined, operationsSplit});
  return keys;
}

bool IsKey(std::string_view key) { return keyIndex(key) >= 0; }

bool IsDiskKey(std::string_view key) {
  for (std::string_view bus : {"scsi", "virtio", "sata", "ide"}) {
    if (!key.starts_with(bus)) continue;
    std::string_view digits = key.substr(bus.size());
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

OptionMap::OptionMap(std::initializer_list<value_type> options) {
  items_.reserve(options.size());
  for (const auto& [k, v] : options) insert_or_assign(k, v);
}

OptionMap::const_iterator OptionMap::find(std::string_view key) const {
  // Keys are short and mostly differ in length or first letter: check those
  // before comparing bytes.
  return const_iterator(std::find_if(items_.begin(), items_.end(), [key](const Item& o) {
    return o.keySize == key.size() && (key.empty() || (o.piece[0] == key[0] && o.key() == key));
  }));
}

std::string_view OptionMap::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("OptionMap::at");
  return it.it_->value();
}

bool OptionMap::insert(std::string_view key, std::string_view value) {
  if (contains(key)) return false;
  add(key, value);
  return true;
}

void OptionMap::insert_or_assign(std::string_view key, std::string_view value) {
  auto it = find(key);
  if (it == end()) {
    add(key, value);
    return;
  }
  items_.erase(items_.begin() + (it.it_ - items_.begin()));
  add(key, value);
}

std::string_view OptionMap::add(std::string_view key, std::string_view value) {
  assert(!contains(key));
  // key=value, or the bare key when the value is empty.
  const size_t size = key.size() + (value.empty() ? 0 : 1 + value.size());
  std::string piece;
  piece.resize_and_overwrite(size, [&](char* d, size_t) {
    d = std::copy(key.begin(), key.end(), d);
    if (!value.empty()) {
      *d++ = '=';
      std::copy(value.begin(), value.end(), d);
    }
    return size;
  });
  return items_.emplace_back(std::move(piece), key.size()).piece;
}

void OptionMap::insertLinePiece(std::string_view piece) {
  const size_t eq = piece.find('=');
  // An empty value renders as the bare key.
  if (eq == std::string_view::npos || eq + 1 == piece.size()) return insert_or_assign(piece.substr(0, eq), {});
  // The piece is the text the option renders to. A key given twice keeps the
  // later value.
  if (auto it = find(piece.substr(0, eq)); it != end()) items_.erase(items_.begin() + (it.it_ - items_.begin()));
  items_.emplace_back(std::string(piece), eq);
}

bool OptionMap::operator==(const OptionMap& other) const {
  if (size() != other.size()) return false;
  return std::all_of(items_.begin(), items_.end(), [&](const Item& o) {
    auto it = other.find(o.key());
    return it != other.end() && it.it_->value() == o.value();
  });
}

std::optional<Disk> ParseDisk(std::string_view key, std::string_view value) {
  if (!IsDiskKey(key)) return std::nullopt;
  size_t comma = value.find(',');
  // Made in place and returned as is, without moving the disk.
  std::optional<Disk> disk(std::in_place, std::string(key), std::string(value.substr(0, comma)));
  if (comma == std::string_view::npos) return disk;
  // Room for a few options and the ones the rules add, so that adding rarely
  // moves the array.
  constexpr size_t kRoom = 8;
  disk->Options.items_.reserve(kRoom);
  while (comma != std::string_view::npos) {
    value.remove_prefix(comma + 1);
    comma = value.find(',');
    disk->Options.insertLinePiece(value.substr(0, comma));
  }
  return disk;
}

std::string Disk::Render() const {
  // Sort pointers to the pieces; a disk has few options.
  using Item = OptionMap::Item;
  const auto& items = Options.items_;
  constexpr size_t kInline = 32;
  std::array<const Item*, kInline> inlineOrder;
  std::vector<const Item*> heapOrder;
  if (items.size() > kInline) heapOrder.resize(items.size());
  const std::span<const Item*> order =
      heapOrder.empty() ? std::span<const Item*>(inlineOrder).first(items.size()) : std::span(heapOrder);
  size_t size = Volume.size() + items.size();
  for (size_t i = 0; i < items.size(); ++i) {
    order[i] = &items[i];
    size += items[i].piece.size();
  }
  // Options mostly come in order already (as read, then a few added), where
  // insertion sort is close to linear.
  for (size_t i = 1; i < order.size(); ++i) {
    const Item* o = order[i];
    size_t j = i;
    for (; j > 0 && pieceLess(o->piece, order[j - 1]->piece); --j) order[j] = order[j - 1];
    order[j] = o;
  }
  std::string out;
  // The size from here, not the one handed to the lambda: GCC 12 hands over
  // the capacity it allocated.
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    p = std::copy(Volume.begin(), Volume.end(), p);
    for (const Item* o : order) {
      *p++ = ',';
      p = std::copy(o->piece.begin(), o->piece.end(), p);
    }
    return size;
  });
  return out;
}

std::string Disk::Storage() const {
  const size_t colon = Volume.find(':');
  return colon == std::string::npos ? std::string() : Volume.substr(0, colon);
}

bool Disk::IsCDROM() const {
  auto it = Options.find("media");
  return it != Options.end() && it->second == "cdrom";
}

namespace {

// Hands each missing limit, in key order, to add.
template <class Add>
void missing(const Disk& disk, const Profile& profile, Add&& add) {
  const KeySet blocked = blockedKeys(disk);
  for (const auto& [key, value] : profile) {
    if (value <= 0) continue;
    const KeySet k = keySet(key);
    if (k == 0 || (blocked & k) != 0 || disk.Options.contains(key)) continue;
    add(key, value);
  }
}

}  // namespace

Profile Missing(const Disk& disk, const Profile& profile) {
  // The profile is ordered like the result, so each key goes in at the end.
  Profile out;
  missing(disk, profile, [&out](const std::string& key, int64_t value) { out.emplace_hint(out.end(), key, value); });
  return out;
}

void Missing(const Disk& disk, const Profile& profile, const std::function<void(const std::string&, int64_t)>& add) {
  missing(disk, profile, add);
}

base::Status CheckProfile(const Profile& profile) {
  KeySet set = 0;
  for (const auto& [k, v] : profile) {
    if (v > 0) set |= keySet(k);
  }
  for (const auto& row : exclusive) {
    if (anySet(row.combined, set) && anySet(row.split, set)) {
      return base::Failf("{} und {} lassen sich nicht zusammen setzen", join(row.combined, "/"), join(row.split, "/"));
    }
  }
  return base::Ok();
}

}  // namespace korvane::limits
