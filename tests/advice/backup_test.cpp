// backup_coverage: guests without a live backup job, and stale exemptions.

#include <gtest/gtest.h>

#include "advice/checks.h"
#include "helpers.h"
#include "support/fake_client.h"

namespace korvane::advice {
namespace {

using namespace testing_helpers;
using testing::FakeClient;

// Builds a job over a comma-separated VMID list. Enabled is empty for a live job and "0" for a
// switched-off one, and VMID carries the list in quotes as the raw value holds it. So
// Job("103,104") has ID "backup-103,104" and VMID "\"103,104\"".
proxmox::BackupJob Job(const std::string& vmids, bool enabled = true) {
  proxmox::BackupJob job;
  job.ID = "backup-" + vmids;
  job.Enabled = enabled ? "" : "0";
  job.VMID = "\"" + vmids + "\"";
  return job;
}

// Runs the check without a stop. A failed run is reported with its message and yields an empty
// list, so the expectations that follow fail on content instead of crashing.
std::vector<Finding> RunBackup(FakeClient& fake, std::vector<int64_t> ignore = {}) {
  detail::BackupCoverage check;
  check.Ignore = std::move(ignore);
  auto found = check.Run({}, fake);
  EXPECT_TRUE(found.has_value()) << found.error().Message();
  return found.value_or(std::vector<Finding>{});
}

TEST(BackupCoverage, NotBackedUpGuestsThenStaleIgnores) {
  FakeClient fake;
  fake.guests = {Guest(101, "node2", proxmox::kQemu, "web01"), Guest(205, "node1", proxmox::kLxc),
                 Guest(150, "node1"), Guest(160, "node1")};
  // The list carries no node; the order is the cluster's.
  fake.notBackedUp = {Guest(205, "", proxmox::kLxc), Guest(300, "", proxmox::kQemu, "db"), Guest(101, ""),
                      Guest(150, "")};
  // The not-backed-up list keeps its received order (205, 300, 101). 300 is absent from the guest
  // list, so it is named without a node. Stale ignores follow in ascending order with one finding
  // per entry, so the doubled 120 gives two.
  const std::vector<std::string> want{
      "Container 205 auf node1",
      "VM 300 (db)",
      "VM 101 (web01) auf node2",
      // 150 is ignored; 160 is ignored, exists and is backed up: nothing.
      "VMID 120 steht auf der Ignore-Liste, es gibt sie aber nicht mehr",
      "VMID 120 steht auf der Ignore-Liste, es gibt sie aber nicht mehr",
      "VMID 999 steht auf der Ignore-Liste, es gibt sie aber nicht mehr",
  };
  auto found = RunBackup(fake, {999, 150, 120, 160, 120});
  EXPECT_EQ(Subjects(found), want);
  EXPECT_EQ(CheckNames(found), std::vector<std::string>{"backup_coverage"});
  // Missing backups and stale entries each have their reason and action.
  EXPECT_EQ(TextKinds(found), (std::vector<int>{0, 0, 0, 1, 1, 1}));
}

// Guests named only by switched-off jobs join the list. A guest in no job at all, such as 101 in
// "live jobs only", is left to the NotBackedUp list. A job with All and a Node covers just that
// node's guests (103, 104). A live job's Exclude leaves 104 to the switched-off job.
TEST(BackupCoverage, GuestsOnlyInDisabledJobsCountAsNotBackedUp) {
  struct Case {
    const char* name;
    std::vector<proxmox::BackupJob> jobs;
    std::vector<int64_t> ignore;
    std::vector<std::string> want;
  };
  proxmox::BackupJob offOnNode2;
  offOnNode2.Enabled = "false";
  offOnNode2.All = "1";
  offOnNode2.Node = "node2";
  proxmox::BackupJob allButA;
  allButA.All = "1";
  allButA.Exclude = "\"104\"";

  const Case cases[] = {
      {"no jobs", {}, {}, {"VM 102 auf node1"}},
      {"live jobs only", {Job("103,104")}, {}, {"VM 102 auf node1"}},
      // After the list's guests, ascending, and 102 only once.
      {"switched-off job", {Job("104,103,102", false)}, {}, {"VM 102 auf node1", "VM 103 auf node2",
                                                               "Container 104 (ct) auf node2"}},
      {"a live job beside a switched-off one", {Job("103,104", false), Job("104")}, {}, {"VM 102 auf node1",
                                                                                          "VM 103 auf node2"}},
      {"ignored", {Job("103,104", false)}, {103, 102}, {"Container 104 (ct) auf node2"}},
      {"switched off for one node", {offOnNode2}, {}, {"VM 102 auf node1", "VM 103 auf node2",
                                                       "Container 104 (ct) auf node2"}},
      {"excluded from the live job", {allButA, Job("104", false)}, {}, {"VM 102 auf node1",
                                                                       "Container 104 (ct) auf node2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient fake;
    fake.guests = {Guest(104, "node2", proxmox::kLxc, "ct"), Guest(102, "node1"), Guest(103, "node2"),
                   Guest(101, "node1")};
    fake.notBackedUp = {Guest(102, "")};
    fake.backupJobs = c.jobs;
    auto found = RunBackup(fake, c.ignore);
    EXPECT_EQ(Subjects(found), c.want);
    if (found.empty()) continue;
    EXPECT_EQ(CheckNames(found), std::vector<std::string>{"backup_coverage"});
    // The texts of a missing backup, whichever way it was found.
    found.push_back(RunBackup(fake, {})[0]);
    EXPECT_EQ(TextKinds(found), std::vector<int>(found.size(), 0));
  }
}

// The calls go NotBackedUp, ListGuests, BackupJobs. The first failure ends the check with the
// client's message unchanged, and no later call is made.
TEST(BackupCoverage, AnyFailingCallFailsTheCheckInThisOrder) {
  struct Case {
    const char* failing;
    std::map<std::string, int> calls;
  };
  const Case cases[] = {
      {"NotBackedUp", {{"NotBackedUp", 1}}},
      {"ListGuests", {{"NotBackedUp", 1}, {"ListGuests", 1}}},
      {"BackupJobs", {{"NotBackedUp", 1}, {"ListGuests", 1}, {"BackupJobs", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeClient fake;
    fake.notBackedUp = {Guest(100, "")};
    fake.failures[c.failing] = "weg";
    auto found = detail::BackupCoverage().Run({}, fake);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().Message(), "weg");
    EXPECT_EQ(fake.calls, c.calls);
  }
}

// 2,000 guests and 100,000 jobs make a long pass: a stop that comes with the
// job list ends the check there, with no finding and no further question.
TEST(BackupCoverage, AStopEndsTheCheckOverALargeCluster) {
  FakeClient fake;
  for (int64_t vmid = 100; vmid < 2100; ++vmid) fake.guests.push_back(Guest(vmid, "node1"));
  fake.notBackedUp = {Guest(100, "")};
  // Because 2,000 is even, i and the VMID offset share parity. So the 1,000 even-offset guests sit
  // only in live jobs and the 1,000 odd-offset guests only in switched-off ones, 50 jobs each.
  for (int i = 0; i < 100000; ++i) fake.backupJobs.push_back(Job(std::to_string(100 + i % 2000), i % 2 == 0));
  std::stop_source source;
  // The hook requests the stop during the BackupJobs call itself, so the check must notice it
  // while working through the jobs.
  fake.onCall["BackupJobs"] = [&] { source.request_stop(); };
  auto found = detail::BackupCoverage().Run(source.get_token(), fake);
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().IsStopped());
  EXPECT_EQ(fake.calls, (std::map<std::string, int>{{"NotBackedUp", 1}, {"ListGuests", 1}, {"BackupJobs", 1}}));
}

}  // namespace
}  // namespace korvane::advice
