#pragma once
// Reading the JSON of a state file, with faults worded for a person.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvane::base {

// Parses one JSON document. A fault says where and what, in the words of
// the program's other messages: "zeile 1, spalte 1: unerwartetes ende".
Result<nlohmann::json> ParseStateJSON(std::string_view text);

// A whole number within 64 bits with sign, into out; false for anything else
// (a fraction, a text, a number nlohmann keeps unsigned because it is larger).
bool WholeNumber(const nlohmann::json& value, int64_t& out);

}  // namespace korvane::base
