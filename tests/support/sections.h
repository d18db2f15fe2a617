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

// What a registry's Build(global, node) makes of two sections given as YAML text.
template <class BuildFn>
auto BuildSections(BuildFn build, std::string_view global, std::string_view node = "") {
  return build(ParseSection(global), ParseSection(node));
}

// The same, failing the test when Build refuses (and going on with the defaults).
template <class BuildFn>
auto MustBuildSections(BuildFn build, std::string_view global, std::string_view node = "") {
  auto built = BuildSections(build, global, node);
  if (!built) {
    ADD_FAILURE() << "Build: " << built.error().Message();
    built = BuildSections(build, "");
  }
  return std::move(*built);
}

}  // namespace korvane::testing
