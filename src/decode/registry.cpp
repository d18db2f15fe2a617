/*
 * Backs Registry::Build with two steps: ValidateNames refuses a section whose record names are not
 * all among the registry's names, and DecodeEntry decodes one section entry into a record through
 * the setMode and decodeFields callbacks it is handed, so it needs no record type of its own.
 */
#include "decode/registry.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.h"
#include "decode/decode.h"

namespace korvane::decode::detail {

base::Status ValidateNames(const Section& section, std::string_view place, std::string_view record,
                           const std::vector<std::string>& names) {
  for (const auto& [name, node] : section) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      return base::Failf("{}: unbekannte {} {}, es gibt {}", place, record, base::Quote(name), fmt::join(names, ", "));
    }
  }
  return base::Ok();
}

base::Status DecodeEntry(const YAML::Node& node, const std::vector<std::string>& options,
                         const std::function<void(mode::Mode)>& setMode,
                         const std::function<base::Status(const YAML::Node&)>& decodeFields) {
  // An entry with no value leaves the record as its defaults or the top-level entry left it.
  if (!node.IsDefined() || node.IsNull()) return base::Ok();
  if (node.IsScalar()) {
    mode::Mode m;
    if (auto s = m.UnmarshalYAML(node); !s) return s;
    setMode(std::move(m));
    return base::Ok();
  }
  // Only the keys directly under the entry; a node that is no mapping is
  // left to decoding, which names its shape with its position.
  if (node.IsMap()) {
    if (auto unknown = FirstUnknownKey(node, options)) {
      return base::Failf("unbekannte option {}", base::Quote(unknown->IsScalar() ? unknown->Scalar() : std::string()));
    }
  }
  return decodeFields(node);
}

}  // namespace korvane::decode::detail
