#pragma once
// Small helpers shared by the advice tests: sections from YAML text, sets,
// and records of a small cluster.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "advice/advice.h"
#include "decode/decode.h"
#include "support/sections.h"
#include "proxmox/client.h"

namespace korvane::advice {

inline void PrintTo(const Finding& f, std::ostream* os) { *os << "{" << f.Check << " \"" << f.Subject << "\"}"; }

namespace testing_helpers {

using korvane::testing::ParseSection;

inline base::Result<Set> BuildFrom(std::string_view global, std::string_view node = "") {
  return testing::BuildSections(Build, global, node);
}

inline Set MustBuild(std::string_view global, std::string_view node = "") {
  return testing::MustBuildSections(Build, global, node);
}

// The set's check of that name.
inline const Check& CheckOf(const Set& set, const std::string& name) {
  for (const auto& c : set.Checks()) {
    if (c->Name() == name) return *c;
  }
  throw std::logic_error("no check " + name);
}

inline std::vector<std::string> Subjects(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.Subject);
  return out;
}

// Which reason-and-action pair each finding carries, the pairs numbered in
// the order they first come; -1 where a text is empty. The unit tests compare
// findings by check, subject and this; the texts themselves are checked once,
// word for word, in the output of a whole -check run (tests/e2e).
inline std::vector<int> TextKinds(const std::vector<Finding>& findings) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<int> out;
  for (const auto& f : findings) {
    if (f.Why.empty() || f.Action.empty()) {
      out.push_back(-1);
      continue;
    }
    auto it = std::find(pairs.begin(), pairs.end(), std::pair(f.Why, f.Action));
    if (it == pairs.end()) it = pairs.insert(pairs.end(), {f.Why, f.Action});
    out.push_back(static_cast<int>(it - pairs.begin()));
  }
  return out;
}

// The check names of the findings, each once, in order.
inline std::vector<std::string> CheckNames(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) {
    if (std::find(out.begin(), out.end(), f.Check) == out.end()) out.push_back(f.Check);
  }
  return out;
}

inline proxmox::Guest Guest(int64_t vmid, const std::string& node, const proxmox::Kind& kind = proxmox::kQemu,
                            const std::string& name = "") {
  return proxmox::Guest{vmid, node, name, kind, 0, "running", 0, ""};
}

inline proxmox::Node OnlineNode(const std::string& name, int64_t maxMem = 0) {
  return proxmox::Node{name, "online", maxMem, 0};
}

inline proxmox::ZFSVdev Disk(const std::string& name, double read = 0, double write = 0, double cksum = 0) {
  return proxmox::ZFSVdev{name, "ONLINE", read, write, cksum, 1, {}};
}

inline proxmox::ZFSVdev Group(const std::string& name, std::vector<proxmox::ZFSVdev> children) {
  return proxmox::ZFSVdev{name, "ONLINE", 0, 0, 0, 0, std::move(children)};
}

// A pool as Proxmox VE shows it, ONLINE without data errors: the root holds
// the pool's own vdev (named like the pool) with the given vdevs below it,
// then the sections beside it (logs, special, ...).
inline proxmox::ZFSStatus Pool(const std::string& name, std::vector<proxmox::ZFSVdev> vdevs,
                               std::vector<proxmox::ZFSVdev> sections = {}) {
  std::vector<proxmox::ZFSVdev> children{Group(name, std::move(vdevs))};
  children.insert(children.end(), sections.begin(), sections.end());
  return proxmox::ZFSStatus{name, "ONLINE", "No known data errors", "", "", std::move(children)};
}

}  // namespace testing_helpers
}  // namespace korvane::advice
