#pragma once
// Disk lines of QEMU guests and IO limit profiles.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvane::limits {

// Limit key to whole number; 0 counts as not set.
using Profile = std::map<std::string, int64_t>;

// The 18 limit keys: bandwidth combined, bandwidth split, operations
// combined, operations split, each group in its fixed order.
const std::vector<std::string>& Keys();
// Whether the key is one of Keys().
bool IsKey(std::string_view key);

struct Disk;

// A disk's options, key -> value, each key once, in the order they were
// added. Each is held as its piece of the disk line (the bare key when the
// value is empty, else key=value), so rendering copies and sorts whole pieces.
// A disk has a handful of short options: one flat array is cheap to search
// and to add to.
class OptionMap {
  struct Item {
    std::string piece;
    size_t keySize;
    std::string_view key() const { return std::string_view(piece).substr(0, keySize); }
    std::string_view value() const {
      return piece.size() == keySize ? std::string_view() : std::string_view(piece).substr(keySize + 1);
    }
  };

 public:
  using value_type = std::pair<std::string_view, std::string_view>;  // key, value

  // Read-only; yields (key, value) pairs by value.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;
    using value_type = OptionMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    using pointer = void;

    const_iterator() = default;
    value_type operator*() const { return {it_->key(), it_->value()}; }
    struct Arrow {
      value_type option;
      const value_type* operator->() const { return &option; }
    };
    Arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++it_;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class OptionMap;
    explicit const_iterator(std::vector<Item>::const_iterator it) : it_(it) {}
    std::vector<Item>::const_iterator it_;
  };
  using iterator = const_iterator;

  OptionMap() = default;
  // A key given twice keeps the later value.
  OptionMap(std::initializer_list<value_type> options);

  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  // Throws std::out_of_range when the key is absent, like std::map::at.
  std::string_view at(std::string_view key) const;
  // Adds the option unless the key is there; whether it was added.
  bool insert(std::string_view key, std::string_view value);
  void insert_or_assign(std::string_view key, std::string_view value);
  // Adds an option whose key the caller knows to be absent; its piece, valid
  // until the next change.
  std::string_view add(std::string_view key, std::string_view value);

  // The same options, in any order.
  bool operator==(const OptionMap& other) const;

 private:
  friend struct Disk;
  friend std::optional<Disk> ParseDisk(std::string_view key, std::string_view value);
  // Takes a piece as written in a disk line: key=value, key= or a bare key.
  void insertLinePiece(std::string_view piece);
  std::vector<Item> items_;
};

struct Disk {
  std::string Key;     // scsi0
  std::string Volume;  // local-lvm:vm-100-disk-0
  OptionMap Options;   // iothread=1, size=32G, ...

  // Volume first, then the option pieces sorted by byte order ("=" before "_").
  std::string Render() const;
  // The part of Volume before its first ':'; empty without ':'.
  std::string Storage() const;
  bool IsCDROM() const;
};

// Whether the key names a disk: ^(scsi|virtio|sata|ide)\d+$.
bool IsDiskKey(std::string_view key);

// nullopt when key is not ^(scsi|virtio|sata|ide)\d+$.
std::optional<Disk> ParseDisk(std::string_view key, std::string_view value);

// The profile's limits (> 0) that the disk lacks and that no option already
// on the disk rules out.
Profile Missing(const Disk& disk, const Profile& profile);
// The same, handed to add one by one in key order, without building a map.
void Missing(const Disk& disk, const Profile& profile, const std::function<void(const std::string&, int64_t)>& add);

// Refuses a profile that sets keys of both sides of an exclusive row.
base::Status CheckProfile(const Profile& profile);

}  // namespace korvane::limits
