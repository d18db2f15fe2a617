/*
 * Parses and prints the three Mode values. Set matches the text exactly against the texts of Off,
 * Report and Enforce, so "Off" or "" is refused and the value stays as it was; Undecoded has no
 * text of its own and is never produced by parsing.
 */
#include "mode/mode.h"

#include <yaml-cpp/yaml.h>

#include "base/quote.h"

namespace korvane::mode {

std::string_view Mode::Text() const {
  switch (value_) {
    case Value::Off:
      return "off";
    case Value::Report:
      return "report";
    case Value::Enforce:
      return "enforce";
    case Value::Undecoded:
      break;
  }
  // Undecoded, the default, prints as the empty text.
  return "";
}

base::Status Mode::Set(std::string_view text) {
  // The allowed texts come from Text itself, so parsing and printing cannot drift apart.
  for (Mode m : {Off(), Report(), Enforce()}) {
    if (text == m.Text()) {
      *this = m;
      return base::Ok();
    }
  }
  return base::Failf("unbekannter modus {}, erlaubt sind {}, {} und {}", base::Quote(text), Off().Text(),
                     Report().Text(), Enforce().Text());
}

base::Status Mode::UnmarshalYAML(const YAML::Node& node) {
  // Only the scalar text counts: a mapping or sequence has the empty text.
  return Set(node.IsScalar() ? node.Scalar() : std::string());
}

}  // namespace korvane::mode
