// bandwidth_limits and replication_rate.

#include <gtest/gtest.h>

#include "advice/checks.h"
#include "helpers.h"
#include "support/fake_client.h"

namespace korvane::advice {
namespace {

using namespace testing_helpers;
using testing::FakeClient;

TEST(BandwidthLimits, NamesTheOperationsWithoutALimit) {
  struct Case {
    const char* name;
    std::map<std::string, proxmox::RawJSON> limits;
    std::vector<std::string> want;
  };
  // The four operations are restore, migration, move and clone, named in that order when missing.
  // A "default" limit covers all of them and an unknown key covers none. An empty value or "0"
  // counts as no limit, while a quoted "1" counts as one.
  const Case cases[] = {
      {"none at all", {}, {"Es ist keine einzige Bandbreitengrenze gesetzt"}},
      {"default covers all", {{"default", "102400"}}, {}},
      {"one of four", {{"migration", "51200"}}, {"Ohne Bandbreitengrenze: restore, move, clone"}},
      {"all four", {{"clone", "1"}, {"move", "1"}, {"migration", "1"}, {"restore", "\"1\""}}, {}},
      {"an unknown key covers nothing", {{"backup", "1"}},
       {"Ohne Bandbreitengrenze: restore, migration, move, clone"}},
      {"an empty value is no limit", {{"default", ""}, {"clone", "0"}},
       {"Ohne Bandbreitengrenze: restore, migration, move"}},
  };
  // Findings of every case are gathered so that check name and kind are compared across both
  // subject forms.
  std::vector<Finding> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient fake;
    fake.options.BandwidthLimits = c.limits;
    auto found = detail::BandwidthLimits().Run({}, fake);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(Subjects(*found), c.want);
    all.insert(all.end(), found->begin(), found->end());
  }
  // No limit at all and some missing: one reason, one action.
  EXPECT_EQ(CheckNames(all), std::vector<std::string>{"bandwidth_limits"});
  EXPECT_EQ(TextKinds(all), std::vector<int>(all.size(), 0));
}

TEST(ReplicationRate, LiveJobsWithoutARate) {
  // Every job runs from node1 to node2; only ID, Rate and Disable vary between them.
  auto job = [](const char* id, const char* rate, const char* disable = "") {
    proxmox::ReplicationJob j;
    j.ID = id;
    j.Source = "node1";
    j.Target = "node2";
    j.Rate = rate;
    j.Disable = disable;
    return j;
  };
  FakeClient fake;
  // Disable "1" and "true" take a job out, while "0" or empty leaves it live. Among the live jobs,
  // "10", "\"10\"" and "null" give no finding, so only 100-0 and 104-0 remain.
  fake.replicationJobs = {job("100-0", ""),       job("101-0", "10"),    job("102-0", "\"10\""),
                          job("103-0", "", "1"),  job("104-0", "", "0"), job("105-0", "", "true"),
                          job("106-0", "null")};
  auto found = detail::ReplicationRate().Run({}, fake);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(Subjects(*found), (std::vector<std::string>{"Replikationsauftrag 100-0 (node1 → node2) läuft ungebremst",
                                                         "Replikationsauftrag 104-0 (node1 → node2) läuft ungebremst"}));
  EXPECT_EQ(CheckNames(*found), std::vector<std::string>{"replication_rate"});
  EXPECT_EQ(TextKinds(*found), (std::vector<int>{0, 0}));
}

// Each check hands back the client's error message unchanged, adding no text of its own.
TEST(ClusterChecks, FailWithTheClientsError) {
  FakeClient fake;
  fake.failures = {{"GetOptions", "rechenzentrums-einstellungen abrufen: weg"},
                   {"ReplicationJobs", "replikationsaufträge abrufen: weg"}};
  auto limits = detail::BandwidthLimits().Run({}, fake);
  auto rates = detail::ReplicationRate().Run({}, fake);
  ASSERT_FALSE(limits.has_value());
  ASSERT_FALSE(rates.has_value());
  EXPECT_EQ(limits.error().Message(), "rechenzentrums-einstellungen abrufen: weg");
  EXPECT_EQ(rates.error().Message(), "replikationsaufträge abrufen: weg");
}

}  // namespace
}  // namespace korvane::advice
