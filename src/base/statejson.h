#pragma once
// Reading the JSON of a state file, with faults worded for a person.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvane::base {

// Parses one JSON document. A fault says where and what, in the words of
// the program's other messages: "zeile 1, spalte 1: unerwartetes ende".
Result<nlohmann::json> ParseStateJSON(std::string_view text);

}  // namespace korvane::base
