#pragma once
// Small helpers shared by the rules tests: sections from YAML text, sets,
// plans with a fixed profile lookup, and readable notes in failure output.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "decode/decode.h"
#include "support/sections.h"
#include "rules/plan.h"
#include "rules/rules.h"

namespace korvane::rules {

inline const char* StatusName(NoteStatus status) {
  switch (status) {
    case NoteStatus::Written: return "Written";
    case NoteStatus::Reported: return "Reported";
    case NoteStatus::Skipped: return "Skipped";
  }
  return "?";
}

inline void PrintTo(NoteStatus status, std::ostream* os) { *os << StatusName(status); }

inline void PrintTo(const Note& n, std::ostream* os) {
  *os << "{" << n.Rule << " " << n.Key << " \"" << n.Change << "\" \"" << n.Context << "\" " << StatusName(n.Status)
      << "}";
}

namespace testing_helpers {

using korvane::testing::ParseSection;

inline base::Result<Set> BuildFrom(std::string_view global, std::string_view node = "") {
  return testing::BuildSections(Build, global, node);
}

inline Set MustBuild(std::string_view global, std::string_view node = "") {
  return testing::MustBuildSections(Build, global, node);
}

// Default profile {mbps_rd: 500, mbps_wr: 400}; local-zfs and ceph have profiles of their own.
inline std::pair<limits::Profile, std::string> TestProfiles(const std::string& storage) {
  if (storage == "local-zfs") return {{{"iops_rd", 800}}, "pools.local-zfs"};
  if (storage == "ceph") return {{{"mbps", 100}, {"iops_rd", 500}}, "nodes.pve1.pools.ceph"};
  return {{{"mbps_rd", 500}, {"mbps_wr", 400}}, "defaults"};
}

inline Plan VMPlan(proxmox::ConfigMap config) {
  return NewPlan("pve1", proxmox::kQemu, 100, std::move(config), TestProfiles);
}
inline Plan CTPlan(proxmox::ConfigMap config) {
  return NewPlan("pve1", proxmox::kLxc, 200, std::move(config), TestProfiles);
}

}  // namespace testing_helpers
}  // namespace korvane::rules
