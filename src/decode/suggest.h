#pragma once
// Near misses: which known name a mistyped one was most likely meant to be.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/decode.h"

namespace korvane::decode {

// A key lenient decoding passes over that is this close to a known key of the
// same level is taken for a typo of it rather than for a key of a newer
// version.
inline constexpr size_t kMaxTypoEdits = 2;

// The fewest edits that turn a into b, each inserting, deleting or replacing
// one byte or swapping two neighbouring bytes (no byte is edited twice).
size_t EditDistance(std::string_view a, std::string_view b);

// The candidate nearest to word, at most maxEdits edits away; of equally
// near ones the first. nullopt when none is that near.
std::optional<std::string> Nearest(std::string_view word, const std::vector<std::string>& candidates,
                                   size_t maxEdits = kMaxTypoEdits);

// An ignored key and the known key of its level it was most likely meant to
// be, both as dotted paths.
struct Typo {
  std::string Path;
  std::string Meant;
};

// The first key (in the order given) that is a typo of a known key.
std::optional<Typo> FirstTypo(const std::vector<IgnoredKey>& keys);

}  // namespace korvane::decode
