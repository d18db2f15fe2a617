// The watcher as the service runs it: the loop, the stop, the own node.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "support/fake_client.h"
#include "support/temp_dir.h"
#include "watcher/watcher.h"

namespace korvane::watcher {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A cluster whose answers end with the stop, as a running pvesh is killed
// or a request aborted when the service is told to end.
class StoppedMidPoll : public korvane::testing::FakeClient {
 public:
  // Stopped by stopNow just before it returns the failure, so the stop arrives together with the
  // failed answer; the test hands this source's token to Run.
  std::stop_source source;
  // Chooses where the poll breaks: true fails the task list itself, false lets the task list
  // through so the failure comes from reading guest 100's configuration.
  bool stopInTasks = true;

  base::Result<std::vector<proxmox::Task>> RecentTasks(std::stop_token stop, int64_t endedAfter) override {
    if (stopInTasks) return stopNow("pvesh get /cluster/tasks: signal: killed");
    return FakeClient::RecentTasks(stop, endedAfter);
  }
  // Reached only when stopInTasks is false, and then it fails and stops on every guest it is asked
  // for.
  base::Result<proxmox::ConfigMap> GuestConfig(std::stop_token, const std::string&, const proxmox::Kind&,
                                               int64_t vmid) override {
    return stopNow("pvesh get /nodes/pve1/qemu/" + std::to_string(vmid) + "/config: signal: killed");
  }

 private:
  std::unexpected<base::Error> stopNow(const std::string& error) {
    source.request_stop();
    return base::Fail(error);
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  // Builds a configuration whose host name lookup returns host and whose environment lookups all
  // return an empty string; text is appended after the fixed keys, so a test can add its own. On a
  // failed load the EXPECT records the error and an empty Config is returned so the caller still
  // gets a value.
  config::Config load(const std::string& host, const std::string& text) {
    config::Environment env{[host] { return base::Result<std::string>(host); },
                            [](const std::string&) { return std::string(); }};
    auto cfg = config::LoadText("state_file: " + (dir_ / "state.json").string() +
                                    "\npoll_interval: 1h\ndefaults: {iops: 500}\nrules: {guest_agent: enforce}\n" +
                                    text,
                                env);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? std::move(*cfg) : config::Config{};
  }
  logging::Logger logger() { return logging::Logger(sink_, logging::Level::Debug); }

  korvane::testing::TempDir dir_;
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
};

TEST_F(ServiceTest, StopDuringAPollIsNoFailure) {
  const config::Config cfg = load("pve1", "");
  // Runs the same scenario once for each place the stop can land, with a fresh client and watcher
  // each time.
  for (bool inTasks : {true, false}) {
    SCOPED_TRACE(inTasks ? "task list" : "guest configuration");
    StoppedMidPoll client;
    client.stopInTasks = inTasks;
    client.addGuest(100, "pve1", proxmox::kQemu, {});
    client.addTask("qmcreate", "100", "pve1", 120);
    State state;
    state.LastEndTime = 90;
    // An empty set rather than an unset one, so the first poll is not taken as the first listing
    // of known guests.
    state.KnownGuests = std::set<int64_t>{};
    Watcher watcher(cfg, client, logger(), state);
    // Run counts as successful although its calls failed, because the stop had been requested by
    // then.
    EXPECT_TRUE(watcher.Run(client.source.get_token()));
    EXPECT_THAT(sink_->Text(), Not(HasSubstr("level=ERROR")));
    EXPECT_EQ(watcher.state().LastEndTime, 90);  // the unfinished task is tried again after the restart
  }
}

TEST_F(ServiceTest, HostWithDomainWatchesItsNode) {
  const config::Config cfg = load("pve1.example.com", "");  // mode local: only the own node
  // The domain part of the host name is dropped to get the node name.
  ASSERT_EQ(cfg.Node, "pve1");
  korvane::testing::FakeClient client;
  client.addGuest(100, "pve1", proxmox::kQemu, {{"scsi0", "local-lvm:vm-100-disk-0,size=8G"}});
  client.addGuest(200, "pve2", proxmox::kQemu, {{"scsi0", "local-lvm:vm-200-disk-0,size=8G"}});
  client.addTask("qmcreate", "100", "pve1", 120);
  client.addTask("qmcreate", "200", "pve2", 121);
  Watcher watcher(cfg, client, logger(), State{90, std::set<int64_t>{}});
  ASSERT_TRUE(watcher.Tick({}));
  // Only guest 100 is written; the task for 200 ended on pve2, outside the own node.
  ASSERT_EQ(client.writes.size(), 1u);
  EXPECT_EQ(client.writes[0].vmid, 100);
  EXPECT_EQ(client.writes[0].fields.at("agent"), "1");
}

}  // namespace
}  // namespace korvane::watcher
