#pragma once
// A configuration section of a fixed registry (rules, advice checks) as the
// loader holds it, from YAML text: name -> undecoded node.
// Header-only: tests that include it link korvane_decode.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "decode/decode.h"

namespace korvane::testing {

inline std::map<std::string, YAML::Node> ParseSection(std::string_view yaml) {
  std::map<std::string, YAML::Node> out;
  auto root = decode::Parse(yaml);
  EXPECT_TRUE(root.has_value()) << (root ? "" : root.error().Message());
  if (!root || !root->IsMap()) return out;
  for (auto it = root->begin(); it != root->end(); ++it) out[it->first.Scalar()] = it->second;
  return out;
}

}  // namespace korvane::testing
