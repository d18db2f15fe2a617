#pragma once
// The shape Proxmox VE gives a pool's status tree (built from `zpool status -P`):
// the root has no counters and no msg; its first child is the pool's own vdev,
// named like the pool; beside it stand only section headers (logs, special,
// dedup, cache, spares) without state or counters. Every other row has msg,
// leaf is 1 exactly for rows without children, and counters are numbers
// where present; spares wait as AVAIL without counters.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/sim_server.h"

namespace korvane::testing {

inline void ExpectRowShape(const Json& row, bool inSpares) {
  SCOPED_TRACE(row.value("name", std::string("?")));
  ASSERT_TRUE(row.contains("msg"));
  EXPECT_TRUE(row["msg"].is_string());
  const bool hasChildren = row.contains("children") && !row["children"].empty();
  EXPECT_EQ(row["leaf"], hasChildren ? 0 : 1);
  if (inSpares) {
    EXPECT_EQ(row["state"], "AVAIL");
    EXPECT_FALSE(row.contains("read") || row.contains("write") || row.contains("cksum"));
  } else {
    for (const char* k : {"read", "write", "cksum"}) EXPECT_TRUE(row.contains(k) && row[k].is_number()) << k;
  }
  if (hasChildren)
    for (const auto& child : row["children"]) ExpectRowShape(child, inSpares);
}

inline void ExpectPoolTree(const Json& tree, const std::string& pool) {
  SCOPED_TRACE("pool " + pool);
  EXPECT_EQ(tree["name"], pool);
  EXPECT_EQ(tree["leaf"], 0);
  for (const char* k : {"state", "errors", "scan"}) EXPECT_TRUE(tree[k].is_string()) << k;
  for (const char* k : {"read", "write", "cksum", "msg"}) EXPECT_FALSE(tree.contains(k)) << k;
  ASSERT_TRUE(tree["children"].is_array());
  ASSERT_FALSE(tree["children"].empty());
  const Json& own = tree["children"][0];
  EXPECT_EQ(own["name"], pool);
  EXPECT_EQ(own["leaf"], 0);
  ExpectRowShape(own, false);
  static const std::set<std::string> sections = {"logs", "special", "dedup", "cache", "spares"};
  for (size_t i = 1; i < tree["children"].size(); ++i) {
    const Json& header = tree["children"][i];
    const std::string name = header.value("name", std::string());
    SCOPED_TRACE("section " + name);
    EXPECT_EQ(sections.count(name), 1u);
    EXPECT_EQ(header["msg"], "");
    EXPECT_EQ(header["leaf"], 0);
    for (const char* k : {"state", "read", "write", "cksum"}) EXPECT_FALSE(header.contains(k)) << k;
    ASSERT_FALSE(header["children"].empty());
    for (const auto& row : header["children"]) ExpectRowShape(row, name == "spares");
  }
}

}  // namespace korvane::testing
