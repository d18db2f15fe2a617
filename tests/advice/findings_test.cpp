// Grouping findings for output, and how a guest is named in a finding.

#include <gtest/gtest.h>

#include "advice/checks.h"
#include "helpers.h"

namespace korvane::advice {
namespace {

using namespace testing_helpers;

TEST(Group, FoldsByCheckWhyAndActionThenSortsByCheck) {
  const std::vector<Finding> findings{
      {"zfs_health", "Pool a", "why-p", "act-p"},
      {"backup_coverage", "VM 101", "why-b", "act-b"},
      {"zfs_health", "node1: mehrere", "why-m", "act-m"},
      {"backup_coverage", "VMID 7 stale", "why-s", "act-s"},
      {"zfs_health", "Pool b", "why-p", "act-p"},
      {"backup_coverage", "VM 102", "why-b", "act-b"},
      {"bandwidth_limits", "same texts", "why-b", "act-b"},  // another check: its own group
      {"memory_overcommit", "node1", "why", "act 85"},
      {"memory_overcommit", "node2", "why", "act 90"},  // same why, other action
      {"Backup_coverage", "upper case sorts first", "w", "a"},
  };
  // Findings that share check, why and action fold into one group, with their subjects in input
  // order. Groups sort by check name bytewise, so "Backup_coverage" comes first. Within one check,
  // groups keep the order of their first finding, which puts why-b before why-s and why-p before
  // why-m. Equal texts under another check, or an equal why with another action, form groups of
  // their own.
  const std::vector<Findings> want{
      {"Backup_coverage", "w", "a", {"upper case sorts first"}},
      {"backup_coverage", "why-b", "act-b", {"VM 101", "VM 102"}},
      {"backup_coverage", "why-s", "act-s", {"VMID 7 stale"}},
      {"bandwidth_limits", "why-b", "act-b", {"same texts"}},
      {"memory_overcommit", "why", "act 85", {"node1"}},
      {"memory_overcommit", "why", "act 90", {"node2"}},
      {"zfs_health", "why-p", "act-p", {"Pool a", "Pool b"}},
      {"zfs_health", "why-m", "act-m", {"node1: mehrere"}},
  };
  EXPECT_EQ(Group(findings), want);
  EXPECT_TRUE(Group({}).empty());
}

TEST(Describe, NamesTheGuest) {
  struct Case {
    proxmox::Guest guest;
    proxmox::Guest full;
    const char* want;
  };
  // The entry's own name wins over the full record's (own, not listed), and the full record's name
  // fills in when the entry has none (cache). The node comes from the full record; without one the
  // "auf" part is dropped. Any kind other than kLxc reads as VM.
  const Case cases[] = {
      {Guest(101, "", proxmox::kQemu, "web01"), Guest(101, "node2"), "VM 101 (web01) auf node2"},
      {Guest(205, "", proxmox::kLxc), Guest(205, "node1"), "Container 205 auf node1"},
      {Guest(300, ""), {}, "VM 300"},
      {Guest(300, "", proxmox::kQemu, "db"), {}, "VM 300 (db)"},
      {Guest(301, "", proxmox::kLxc), Guest(301, "", proxmox::kLxc, "cache"), "Container 301 (cache)"},
      {Guest(302, "", proxmox::kQemu, "own"), Guest(302, "n", proxmox::kQemu, "listed"), "VM 302 (own) auf n"},
      // Only the list entry's kind counts.
      {Guest(303, "", "openvz"), Guest(303, "n", proxmox::kLxc), "VM 303 auf n"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.guest, c.full), c.want);
}

}  // namespace
}  // namespace korvane::advice
