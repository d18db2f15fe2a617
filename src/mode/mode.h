#pragma once
// Mode: how far a configurable part may act: off, report or enforce.

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace YAML {
class Node;
}

namespace korvane::mode {

class Mode {
 public:
  Mode() = default;  // the empty value a section holds before it is decoded
  static Mode Off() { return Mode(Value::Off); }
  static Mode Report() { return Mode(Value::Report); }
  static Mode Enforce() { return Mode(Value::Enforce); }

  // off, report or enforce; the empty text before decoding.
  std::string_view Text() const;
  bool IsOff() const { return value_ == Value::Off; }
  bool IsEnforce() const { return value_ == Value::Enforce; }
  bool operator==(const Mode&) const = default;

  // Decodes a non-null YAML node: its scalar text must be off, report or
  // enforce exactly; otherwise "unbekannter modus %q, erlaubt sind off,
  // report und enforce" and the value stays as it was.
  base::Status UnmarshalYAML(const YAML::Node& node);

  // The same check on a bare text.
  base::Status Set(std::string_view text);

 private:
  enum class Value : uint8_t { Undecoded, Off, Report, Enforce };
  explicit Mode(Value v) : value_(v) {}
  Value value_ = Value::Undecoded;
};

}  // namespace korvane::mode
