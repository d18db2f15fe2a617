#pragma once
// Mode: how far a configurable part may act: off, report or enforce.

#include <string>
#include <string_view>

#include "base/error.h"

namespace YAML {
class Node;
}

namespace korvane::mode {

class Mode {
 public:
  Mode() = default;  // the empty value a section holds before it is decoded
  static Mode Off() { return Mode("off"); }
  static Mode Report() { return Mode("report"); }
  static Mode Enforce() { return Mode("enforce"); }

  const std::string& Text() const { return value_; }
  bool IsOff() const { return value_ == "off"; }
  bool IsEnforce() const { return value_ == "enforce"; }
  bool operator==(const Mode&) const = default;

  // Decodes a non-null YAML node: its scalar text must be off, report or
  // enforce exactly; otherwise "unbekannter modus %q, erlaubt sind off,
  // report und enforce" and the value stays as it was.
  base::Status UnmarshalYAML(const YAML::Node& node);

  // The same check on a bare text.
  base::Status Set(std::string_view text);

 private:
  explicit Mode(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

}  // namespace korvane::mode
