#include "decode/suggest.h"

#include <algorithm>

namespace korvane::decode {

// The optimal string alignment distance: Levenshtein's table with one more
// case for two neighbours written the wrong way round.
size_t EditDistance(std::string_view a, std::string_view b) {
  const size_t width = b.size() + 1;
  std::vector<size_t> table((a.size() + 1) * width);
  auto at = [&](size_t i, size_t j) -> size_t& { return table[i * width + j]; };
  for (size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t replace = at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 1);
      size_t best = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, replace});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) best = std::min(best, at(i - 2, j - 2) + 1);
      at(i, j) = best;
    }
  }
  return at(a.size(), b.size());
}

std::optional<std::string> Nearest(std::string_view word, const std::vector<std::string>& candidates,
                                   size_t maxEdits) {
  std::optional<std::string> nearest;
  size_t fewest = maxEdits + 1;
  for (const std::string& candidate : candidates) {
    if (const size_t edits = EditDistance(word, candidate); edits < fewest) {
      fewest = edits;
      nearest = candidate;
    }
  }
  return nearest;
}

std::optional<Typo> FirstTypo(const std::vector<IgnoredKey>& keys) {
  for (const IgnoredKey& key : keys) {
    // The paths share the level's prefix, which adds no edits.
    if (auto meant = Nearest(key.Path, key.Known)) return Typo{key.Path, std::move(*meant)};
  }
  return std::nullopt;
}

}  // namespace korvane::decode
