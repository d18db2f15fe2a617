#include "mode/mode.h"

#include <yaml-cpp/yaml.h>

#include "base/quote.h"

namespace korvane::mode {

base::Status Mode::Set(std::string_view text) {
  if (text == "off" || text == "report" || text == "enforce") {
    value_ = std::string(text);
    return base::Ok();
  }
  return base::Failf("unbekannter modus {}, erlaubt sind {}, {} und {}", base::Quote(text), "off",
                     "report", "enforce");
}

base::Status Mode::UnmarshalYAML(const YAML::Node& node) {
  // Only the scalar text counts: a mapping or sequence has the empty text.
  return Set(node.IsScalar() ? node.Scalar() : std::string());
}

}  // namespace korvane::mode
