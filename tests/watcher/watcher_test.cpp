/*
 * Tests the Watcher against a FakeClient that records writes, call counts and configurations. Each
 * test loads configuration text built from kRules plus its own keys, seeds the fake cluster with
 * guests and finished tasks, then calls Tick, Sweep or Run and checks the writes, the log lines
 * and the state file. The tests expect Tick to handle only tasks that ended after the saved mark
 * and to tell a clone's new guest apart from its source by the set of known guest numbers, both
 * kept in the state file. Successful writes also go into a journal beside the state file. The last
 * tests check that LoadState parses the state file and refuses what is not a small regular file.
 */
#include "watcher/watcher.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "support/fake_client.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace korvane::watcher {
namespace {

using ::testing::HasSubstr;
using testing::FakeClient;

// The rules used by most cases: discard for every qemu disk, agent for VMs.
constexpr const char* kRules = R"(
api: {url: "https://127.0.0.1:8006", token_id: "korvane@pve!test", token_secret: "s3cret"}
defaults: {mbps_rd: 500}
rules:
  io_limits: off
  discard: enforce
  guest_agent: enforce
nodes:
  pve2:
    rules:
      guest_agent: report
)";

// configure must run before start, since start dereferences cfg_; each test gets its own temporary
// directory and log sink.
class WatcherTest : public ::testing::Test {
 protected:
  // The state directory does not exist at first; the journal tests read changes.jsonl from the
  // same directory.
  std::filesystem::path statePath() const { return dir_ / "state" / "state.json"; }

  // Loads a configuration with the given global keys on top of kRules.
  void configure(const std::string& globals, const std::string& rules = kRules) {
    // The host name is fixed to pve1, so local mode watches node pve1.
    config::Environment env;
    env.Hostname = [] { return base::Result<std::string>("pve1"); };
    env.Getenv = [](const std::string&) { return std::string(); };
    // The state file comes first, then the test's globals, then the rules. A failed ASSERT ends
    // only this helper, and cfg_ then keeps its earlier value.
    auto loaded = config::LoadText("state_file: " + statePath().string() + "\n" + globals + "\n" + rules, env);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg_ = std::make_unique<config::Config>(std::move(*loaded));
  }

  // A watcher whose mark starts at `mark` (as if read from the state file).
  void start(int64_t mark, std::optional<std::set<int64_t>> known = std::set<int64_t>{}) {
    State state;
    state.LastEndTime = mark;
    state.KnownGuests = std::move(known);
    // The log level is fixed here, so debug_ must be set before start is called.
    logging::Logger log(sink_, debug_ ? logging::Level::Debug : logging::Level::Info);
    watcher_ = std::make_unique<Watcher>(*cfg_, client_, log, state);
  }

  std::string stateText() const { return testing::ReadFile(statePath()); }
  std::string logText() const { return sink_->Text(); }

  testing::TempDir dir_;
  std::unique_ptr<config::Config> cfg_;
  FakeClient client_;
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
  // Read only by start.
  bool debug_ = false;
  std::unique_ptr<Watcher> watcher_;
};

// scsi0 has no discard flag and there is no agent key, so under kRules a VM on pve1 gets both
// fields; the digest is expected to go back with the write.
const proxmox::ConfigMap kVM = {{"scsi0", "local-lvm:vm-100-disk-0,size=32G"}, {"digest", "abc123"}};

TEST_F(WatcherTest, CloneResultIsFoundAndTheSourceIsLeftAlone) {
  configure("mode: api");
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM);
  // Only 100 is known, so 105 counts as new once the clone task is seen.
  start(90, std::set<int64_t>{100});
  // the clone of 100 finished after the mark and placed guest 105 on pve2
  client_.addGuest(105, "pve2", proxmox::kQemu, {{"scsi0", "local-lvm:vm-105-disk-0,size=32G"}});
  client_.addTask("qmclone", "100", "pve1", 120);
  client_.addTask("qmclone", "100", "pve1", 80);  // before the mark: never looked at

  ASSERT_TRUE(watcher_->Tick({}));
  ASSERT_EQ(client_.writes.size(), 1u);
  const auto& w = client_.writes[0];
  EXPECT_EQ(w.vmid, 105);
  EXPECT_EQ(w.node, "pve2");
  // pve2 reports guest_agent only, so just the disk line is written
  EXPECT_EQ(w.fields, (proxmox::ConfigMap{{"scsi0", "local-lvm:vm-105-disk-0,discard=on,size=32G"}}));
  EXPECT_THAT(logText(), HasSubstr("msg=\"gast fertiggestellt, regeln werden geprüft\" node=pve2 art=qemu vmid=105 "
                                   "aufgabe=qmclone\n"));
  EXPECT_THAT(logText(), HasSubstr("msg=\"würde ergänzt\" node=pve2 art=qemu vmid=105 aufgabe=qmclone "
                                   "regel=guest_agent feld=agent wert=\"agent=1\" herkunft=\"\"\n"));
  EXPECT_THAT(logText(), HasSubstr("msg=\"konfiguration ergänzt\" node=pve2 art=qemu vmid=105 aufgabe=qmclone "
                                   "felder=1\n"));
  // The mark rises to 120, the newest end handled, and 105 joins the known guests.
  EXPECT_EQ(stateText(), R"({"known_vmids":[100,105],"last_end_time":120})");

  // the next poll sees nothing new and writes nothing
  client_.writes.clear();
  ASSERT_TRUE(watcher_->Tick({}));
  // Both tasks now end at or below the mark 120, so nothing is handled again.
  EXPECT_TRUE(client_.writes.empty());
}

TEST_F(WatcherTest, DigestOfTheReadGoesWithTheWrite) {
  configure("mode: api");
  start(90);
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM);
  // Ends at 95, after the mark of 90, so it is handled.
  client_.addTask("qmcreate", "100", "pve1", 95);
  ASSERT_TRUE(watcher_->Tick({}));
  ASSERT_EQ(client_.writes.size(), 1u);
  EXPECT_EQ(client_.writes[0].fields.at("digest"), "abc123");
  EXPECT_EQ(client_.writes[0].fields.at("agent"), "1");
  EXPECT_THAT(logText(), HasSubstr("felder=2\n"));  // the digest is not counted
}

TEST_F(WatcherTest, RunningCloneIsLeftForTheEndOfItsOwnTask) {
  configure("mode: api");
  start(90, std::set<int64_t>{100});
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM);
  client_.addGuest(101, "pve1", proxmox::kQemu, {{"scsi0", "local-lvm:a,size=1G"}});
  auto locked = proxmox::ConfigMap{{"scsi0", "local-lvm:b,size=1G"}, {"lock", "clone"}};
  client_.addGuest(102, "pve1", proxmox::kQemu, locked);
  // 102 carries lock=clone, so the first tick is expected to leave it and write only 101.
  client_.addTask("qmclone", "100", "pve1", 100);  // made 101; the clone making 102 still runs

  ASSERT_TRUE(watcher_->Tick({}));
  ASSERT_EQ(client_.writes.size(), 1u);
  EXPECT_EQ(client_.writes[0].vmid, 101);

  // Dropping the lock stands for the clone finishing; its own task ending at 110 then makes the
  // watcher look again.
  client_.configs[102].erase("lock");
  client_.addTask("qmclone", "100", "pve1", 110);
  ASSERT_TRUE(watcher_->Tick({}));
  ASSERT_EQ(client_.writes.size(), 2u);
  EXPECT_EQ(client_.writes[1].vmid, 102);
  // The mark follows the newest end handled, 110.
  EXPECT_EQ(watcher_->state().LastEndTime, 110);
}

TEST_F(WatcherTest, CloneWithoutNewGuestWarnsAndMovesOn) {
  configure("mode: api");
  // Both guests are already known, so the clone task finds no new guest.
  start(90, std::set<int64_t>{100, 101});
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM);
  client_.addGuest(101, "pve1", proxmox::kQemu, kVM);
  client_.addTask("qmclone", "100", "pve1", 100);
  ASSERT_TRUE(watcher_->Tick({}));
  EXPECT_TRUE(client_.writes.empty());
  EXPECT_THAT(logText(), HasSubstr("level=WARN msg=\"neuer gast des klons nicht gefunden\" "
                                   "upid=UPID:pve1:qmclone:100:100\n"));
  // The missing guest only warns, so the mark still moves up to the task's end of 100.
  EXPECT_EQ(watcher_->state().LastEndTime, 100);
}

TEST_F(WatcherTest, ReusedNumberIsNotHidden) {
  configure("mode: api");
  // Both 100 and 200 are known at the start.
  start(90, std::set<int64_t>{100, 200});
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM);
  // 200 was destroyed and its number taken again by a clone of 100
  client_.addTask("qmdestroy", "200", "pve1", 95);
  client_.addGuest(200, "pve1", proxmox::kQemu, {{"scsi0", "local-lvm:x,size=1G"}});
  // The destroy of 200 ended at 95, before this clone at 99, and that is what lets 200 count as
  // new again despite being in the starting set.
  client_.addTask("qmclone", "100", "pve1", 99);
  ASSERT_TRUE(watcher_->Tick({}));
  ASSERT_EQ(client_.writes.size(), 1u);
  EXPECT_EQ(client_.writes[0].vmid, 200);
}

TEST_F(WatcherTest, FirstListingIsTakenByTheServiceAndPersisted) {
  configure("mode: api");
  // With no known set, the first listing becomes the set, so 105 is taken as already known.
  start(90, std::nullopt);  // a state file from before the set existed
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM);
  client_.addGuest(105, "pve1", proxmox::kQemu, kVM);  // cloned while the program was down
  client_.addTask("qmclone", "100", "pve1", 95);
  ASSERT_TRUE(watcher_->Tick({}));
  EXPECT_TRUE(client_.writes.empty());  // never guess
  EXPECT_THAT(logText(), HasSubstr("neuer gast des klons nicht gefunden"));
  // Both listed guests are saved, and the mark moves to 95 because the warning does not hold it
  // back.
  EXPECT_EQ(stateText(), R"({"known_vmids":[100,105],"last_end_time":95})");
}

TEST_F(WatcherTest, FailedTaskHoldsTheMarkBelowItself) {
  configure("mode: api");
  start(90);
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM);
  client_.addGuest(101, "pve1", proxmox::kQemu, kVM);
  client_.failConfig = {100};
  // failConfig makes reading 100's configuration fail.
  client_.addTask("qmcreate", "100", "pve1", 100);  // A fails
  client_.addTask("qmcreate", "101", "pve1", 120);  // B succeeds
  ASSERT_TRUE(watcher_->Tick({}));
  // The failure at 100 holds the mark one below its end, 100 − 1 = 99, although B at 120
  // succeeded, so both end after the mark and are handled again.
  EXPECT_EQ(watcher_->state().LastEndTime, 99);
  EXPECT_THAT(stateText(), HasSubstr("\"last_end_time\":99"));
  EXPECT_THAT(logText(), HasSubstr("level=ERROR msg=\"aufgabe nicht verarbeitet\" upid=UPID:pve1:qmcreate:100:100 "
                                   "fehler=\"konfiguration von qemu 100 abrufen: gibt es nicht auf pve1\"\n"));

  // both are handled again at the next poll; once A works the mark moves on
  client_.failConfig.clear();
  client_.writes.clear();
  ASSERT_TRUE(watcher_->Tick({}));
  EXPECT_EQ(client_.writes.size(), 1u);  // 101 already has everything
  // Once nothing fails, the mark moves to the newest end, 120.
  EXPECT_EQ(watcher_->state().LastEndTime, 120);
}

TEST_F(WatcherTest, WhatIsNotNewOrNotOwnIsPassedOver) {
  // Local mode with only_own_node, so only tasks and guests on pve1 count.
  configure("only_own_node: true");  // mode local, own node pve1
  start(100, std::set<int64_t>{100});
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM);
  client_.addGuest(105, "pve2", proxmox::kQemu, kVM);
  client_.addTask("qmcreate", "100", "pve1", 100);          // end equals the mark
  client_.addTask("qmcreate", "100", "pve1", 130, "bad");   // failed task
  client_.addTask("qmcreate", "100", "pve1", 0);            // still running
  client_.addTask("qmmigrate", "100", "pve1", 140);         // other type
  client_.addTask("qmcreate", "100", "pve2", 150);          // other node
  client_.addTask("qmclone", "100", "pve1", 160);           // its new guest 105 is on another node
  client_.addTask("qmcreate", "abc", "pve1", 101);          // bad id
  client_.addTask("qmclone", "abc", "pve1", 102);           // bad id
  // Two polls show that the passed-over tasks neither write nor move the mark when seen again.
  for (int poll = 0; poll < 2; ++poll) {
    ASSERT_TRUE(watcher_->Tick({}));
    EXPECT_TRUE(client_.writes.empty());
    // The bad-id task ending at 101 fails and holds the mark at 101 − 1 = 100, so the later ends
    // cannot raise it.
    EXPECT_EQ(watcher_->state().LastEndTime, 100);
  }
  EXPECT_THAT(logText(), HasSubstr("fehler=\"aufgabe qmcreate hat keine auswertbare vmid \\\"abc\\\"\"\n"));
  EXPECT_THAT(logText(), HasSubstr("fehler=\"aufgabe qmclone hat keine auswertbare vmid \\\"abc\\\"\"\n"));
  // The clone at 160 whose new guest is on pve2 is passed over without the missing-guest warning.
  EXPECT_THAT(logText(), ::testing::Not(HasSubstr("nicht gefunden")));
}

// Node names and guest numbers end up in paths: what Proxmox VE never hands
// out ("..", "-100") is refused before any request is made.
TEST_F(WatcherTest, TasksNamingNoUsableGuestAreRefused) {
  // the whole cluster: every node counts as one to handle; guest 100 is left to the tasks
  configure("mode: api\nreconcile_interval: 0s");
  // Mark 90 with an empty known set.
  start(90);
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM);
  struct Case {
    std::string type, id, node;
    std::string error;  // as logged
  } cases[] = {
      {"qmcreate", "-100", "pve1", R"(aufgabe qmcreate hat keine auswertbare vmid \"-100\")"},
      {"qmcreate", "99", "pve1", R"(aufgabe qmcreate hat keine auswertbare vmid \"99\")"},
      {"vzrestore", "1000000000", "pve1", R"(aufgabe vzrestore hat keine auswertbare vmid \"1000000000\")"},
      {"qmclone", "-100", "pve1", R"(aufgabe qmclone hat keine auswertbare vmid \"-100\")"},
      {"qmcreate", "100", "..", R"(aufgabe qmcreate hat keinen auswertbaren node \"..\")"},
      {"vzcreate", "100", "pve1/../..", R"(aufgabe vzcreate hat keinen auswertbaren node \"pve1/../..\")"},
      {"qmrestore", "100", "", R"(aufgabe qmrestore hat keinen auswertbaren node \"\")"},
      {"qmclone", "100", "..", R"(aufgabe qmclone hat keinen auswertbaren node \"..\")"},
  };
  // Ends run from 100 to 107, all after the mark, so every task is looked at.
  int64_t end = 100;
  for (const auto& c : cases) client_.addTask(c.type, c.id, c.node, end++);

  ASSERT_TRUE(watcher_->Tick({}));
  for (const auto& c : cases) {
    // Indexing client_.tasks by the case's position relies on addTask appending in the order
    // called.
    EXPECT_THAT(logText(), HasSubstr("level=ERROR msg=\"aufgabe nicht verarbeitet\" upid=" +
                                     client_.tasks[static_cast<size_t>(&c - cases)].UPID + " fehler=\"" + c.error +
                                     "\"\n"));
  }
  // Refused before any request: neither the configuration nor the guest list is fetched.
  EXPECT_EQ(client_.calls["GuestConfig"], 0);
  EXPECT_EQ(client_.calls["ListGuests"], 0);
  EXPECT_TRUE(client_.writes.empty());
  // The mark stays below the first of them, and no such number becomes a known guest.
  EXPECT_EQ(watcher_->state().LastEndTime, 90);
  EXPECT_EQ(watcher_->state().KnownGuests, std::set<int64_t>{});
}

TEST_F(WatcherTest, GuestsWithUnusableNodeOrNumberArePassedOver) {
  configure("mode: api");
  debug_ = true;
  // debug_ is set before start so the debug lines about passed-over guests are kept.
  start(90, std::nullopt);  // the first poll lists the known guests
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM);
  client_.addGuest(101, "..", proxmox::kQemu, kVM);
  client_.addGuest(99, "pve1", proxmox::kQemu, kVM);
  ASSERT_TRUE(watcher_->Tick({}));
  // Guest 101 on node ".." and guest 99 are left out of the known set.
  EXPECT_EQ(stateText(), R"({"known_vmids":[100],"last_end_time":90})");

  // A clone of 100: of the guests that are new, only the usable one is taken.
  client_.addGuest(102, "../..", proxmox::kQemu, kVM);
  client_.addGuest(-5, "pve1", proxmox::kQemu, kVM);
  client_.addGuest(103, "pve1", proxmox::kQemu, kVM);
  // Clone of 100 ending at 95; of the new guests 102, -5 and 103, only 103 is usable.
  client_.addTask("qmclone", "100", "pve1", 95);
  ASSERT_TRUE(watcher_->Tick({}));
  ASSERT_EQ(client_.writes.size(), 1u);
  EXPECT_EQ(client_.writes[0].vmid, 103);
  // Only 103's configuration is fetched.
  EXPECT_EQ(client_.calls["GuestConfig"], 1);
  EXPECT_EQ(stateText(), R"({"known_vmids":[100,103],"last_end_time":95})");
  EXPECT_THAT(logText(), HasSubstr("level=DEBUG msg=\"gast mit ungültigem node oder vmid übergangen\" "
                                   "node=../.. vmid=102\n"));
  EXPECT_THAT(logText(), HasSubstr("level=DEBUG msg=\"gast mit ungültigem node oder vmid übergangen\" "
                                   "node=pve1 vmid=-5\n"));

  // The sweep leaves them out too; the cluster's count still names them.
  client_.writes.clear();
  ASSERT_TRUE(watcher_->Sweep({}));
  std::set<int64_t> swept;
  for (const auto& w : client_.writes) swept.insert(w.vmid);
  EXPECT_EQ(swept, (std::set<int64_t>{100}));
  // Two usable guests, 100 and 103, out of six in the cluster: 100, 101, 99, 102, -5 and 103.
  EXPECT_THAT(logText(), HasSubstr("anzahl=2 \"im cluster\"=6"));
  // 103 already got its fields in the tick, so only 100 is changed.
  EXPECT_THAT(logText(), HasSubstr("geprüft=2 angepasst=1 fehlgeschlagen=0\n"));
}

TEST_F(WatcherTest, StartLineNamesScopeIntervalAndRules) {
  // Adds node rules for pve3 on top of kRules' pve2 rules.
  configure("mode: local\npoll_interval: 45s", std::string(kRules) + "  pve3:\n    rules: {ssd: report}\n");
  start(0);
  // Every poll fails on the task list, so the second log line is its error.
  client_.failures["RecentTasks"] = "aufgaben abrufen: verbindung abgelehnt";
  std::stop_source stop;
  base::Status ran;
  {
    // The jthread joins when the block ends, so ran is set before the ASSERT below reads it.
    std::jthread service([&] { ran = watcher_->Run(stop.get_token()); });
    // Waits for the start line and the first error line, then stops the loop.
    testing::WaitUntil([&] { return sink_->Lines().size() >= 2; });
    stop.request_stop();
  }
  ASSERT_TRUE(ran);
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);  // the stop itself adds nothing
  // Rules absent from the configuration show as off, the node rules of pve3 leave the global
  // ssd=off, and both nodes with their own rules are named.
  EXPECT_THAT(lines[0], HasSubstr(" level=INFO msg=\"beobachtung gestartet\" modus=local umfang=\"nur node pve1\" "
                                  "intervall=45s regeln=\"io_limits=off discard=enforce ssd=off iothread=off "
                                  "guest_agent=enforce startup=off net_rate=off (eigene regeln: pve2, pve3)\""));
  EXPECT_THAT(lines[1], HasSubstr("level=ERROR msg=\"durchlauf fehlgeschlagen\" "
                                  "fehler=\"aufgaben abrufen: verbindung abgelehnt\""));
}

TEST_F(WatcherTest, SweepCountsAndFails) {
  configure("mode: api");
  start(0);
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM, "web01");
  // Already has discard and agent, so nothing is added.
  client_.addGuest(101, "pve2", proxmox::kQemu, {{"scsi0", "a:b,discard=on"}, {"agent", "1"}});
  // A container with only rootfs gets nothing added under these rules.
  client_.addGuest(200, "pve1", proxmox::kLxc, {{"rootfs", "local:200/x.raw"}});
  client_.addGuest(102, "pve1", proxmox::kQemu, kVM);
  client_.failConfig = {102};
  auto swept = watcher_->Sweep({});
  ASSERT_FALSE(swept);
  // The error counts the failed guests out of all checked: 1 of 4.
  EXPECT_EQ(swept.error().Message(), "1 von 4 gästen konnten nicht angepasst werden");
  EXPECT_THAT(logText(), HasSubstr("msg=\"durchlauf über alle vorhandenen gäste\" anzahl=4 \"im cluster\"=4 "
                                   "\"nur eigener node\"=false regeln="));
  EXPECT_THAT(logText(), HasSubstr("level=ERROR msg=\"gast nicht angepasst\" node=pve1 art=qemu vmid=102 name=\"\" "
                                   "fehler="));
  // Four checked; 100 is changed, 101 and 200 need nothing, and 102 fails.
  EXPECT_THAT(logText(), HasSubstr("msg=\"durchlauf abgeschlossen\" geprüft=4 angepasst=1 fehlgeschlagen=1\n"));
  EXPECT_THAT(logText(), ::testing::Not(HasSubstr("regel greift nicht")));  // debug lines stay hidden
}

// Every write that succeeded is in the journal beside the state file, with
// what it replaced and who made it; failed writes and dry runs leave nothing.
TEST_F(WatcherTest, WritesGoIntoTheJournal) {
  configure("mode: api");
  start(90);
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM, "web01");
  client_.addGuest(101, "pve1", proxmox::kQemu, kVM);
  // The write to 101 fails, so Sweep returns a failure and 101 is not journaled.
  client_.failWrite = {101};
  ASSERT_FALSE(watcher_->Sweep({}));
  client_.addGuest(102, "pve1", proxmox::kQemu, {{"scsi0", "local-lvm:vm-102-disk-0,size=8G"}});
  client_.addTask("qmcreate", "102", "pve1", 95);
  // A fresh watcher with mark 90 and an empty known set, so the task for 102 at 95 is handled and
  // recorded as by the watcher.
  auto watcher = std::make_unique<Watcher>(*cfg_, client_, logging::Logger(sink_, logging::Level::Info), State{90, std::set<int64_t>{}});
  ASSERT_TRUE(watcher->Tick({}));

  auto read = ReadJournal(dir_ / "state" / "changes.jsonl");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->Entries.size(), 2u);
  const JournalEntry& swept = read->Entries[0];
  EXPECT_EQ(swept.By, "sweep");
  EXPECT_EQ(swept.VMID, 100);
  EXPECT_EQ(swept.Node, "pve1");
  EXPECT_EQ(swept.Kind, "qemu");
  EXPECT_EQ(swept.DigestBefore, "abc123");
  // A field absent before the write is recorded with no old value.
  EXPECT_EQ(swept.Fields, (std::map<std::string, FieldChange>{
                              {"agent", {std::nullopt, "1"}},
                              {"scsi0", {"local-lvm:vm-100-disk-0,size=32G",
                                         "local-lvm:vm-100-disk-0,discard=on,size=32G"}}}));
  EXPECT_EQ(swept.Rules, (std::vector<std::string>{"discard", "guest_agent"}));
  EXPECT_EQ(read->Entries[1].By, "watcher");
  EXPECT_EQ(read->Entries[1].VMID, 102);
  // 102's configuration has no digest key, so no digest is recorded.
  EXPECT_EQ(read->Entries[1].DigestBefore, std::nullopt);
}

TEST_F(WatcherTest, DryRunRecordsNothing) {
  configure("mode: api\ndry_run: true");
  start(0);
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM);
  ASSERT_TRUE(watcher_->Sweep({}));
  EXPECT_TRUE(client_.writes.empty());
  // A dry run neither writes nor creates the journal file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state" / "changes.jsonl"));
}

// A journal that cannot be written costs one error line; the write stands.
TEST_F(WatcherTest, AJournalThatCannotBeWrittenKeepsTheWrite) {
  configure("mode: api");
  start(0);
  // A directory at the journal path makes the journal append fail.
  std::filesystem::create_directories(dir_ / "state" / "changes.jsonl");  // a directory in its place
  client_.addGuest(100, "pve1", proxmox::kQemu, kVM);
  ASSERT_TRUE(watcher_->Sweep({}));
  EXPECT_EQ(client_.writes.size(), 1u);
  EXPECT_THAT(logText(), HasSubstr("level=ERROR msg=\"änderung nicht im journal\" node=pve1 art=qemu vmid=100 "));
  // The journal failure does not count as a failed guest.
  EXPECT_THAT(logText(), HasSubstr("angepasst=1 fehlgeschlagen=0\n"));
}

TEST_F(WatcherTest, SweepOfOwnNodeOnlyWithDebugLines) {
  // Node rules for pve1 add ssd enforce; only_own_node limits the sweep to pve1.
  configure("only_own_node: true", std::string(kRules) + "  pve1:\n    rules: {ssd: enforce}\n");
  debug_ = true;
  start(0);
  client_.addGuest(100, "pve1", proxmox::kQemu, {{"virtio0", "a:b,size=1G"}, {"agent", "0"}});
  client_.addGuest(101, "pve2", proxmox::kQemu, kVM);
  ASSERT_TRUE(watcher_->Sweep({}));
  EXPECT_THAT(logText(), HasSubstr("anzahl=1 \"im cluster\"=2 \"nur eigener node\"=true"));
  EXPECT_THAT(logText(), HasSubstr("level=DEBUG msg=\"regel greift nicht\" node=pve1 art=qemu vmid=100 name=\"\" "
                                   "regel=ssd feld=virtio0 grund=\"virtio-blk kennt kein ssd-kennzeichen\"\n"));
  // An agent of 0 counts as already set, so it is left unchanged.
  EXPECT_THAT(logText(), HasSubstr("regel=guest_agent feld=agent grund=\"bereits gesetzt: 0\"\n"));
  ASSERT_EQ(client_.writes.size(), 1u);
  // 101 on pve2 is outside the own node and is not written.
  EXPECT_EQ(client_.writes[0].vmid, 100);
}

// A client on which the first guest's configuration arrives only after the
// other guests were written: they finish first.
class FirstGuestLastClient : public FakeClient {
 public:
  // For guest 100 the read waits until the two other guests were written, up to ten seconds.
  base::Result<proxmox::ConfigMap> GuestConfig(std::stop_token stop, const std::string& node,
                                               const proxmox::Kind& kind, int64_t vmid) override {
    if (vmid == 100) {
      std::unique_lock lock(waitMu_);
      // Bounded, so a sweep that works the guests one at a time fails the
      // order check below instead of hanging.
      othersWritten_.wait_for(lock, std::chrono::seconds(10), [&] { return written_ == 2; });
    }
    return FakeClient::GuestConfig(stop, node, kind, vmid);
  }
  base::Status UpdateGuestConfig(std::stop_token stop, const std::string& node, const proxmox::Kind& kind,
                                 int64_t vmid, const proxmox::ConfigMap& fields) override {
    auto status = FakeClient::UpdateGuestConfig(stop, node, kind, vmid, fields);
    std::lock_guard lock(waitMu_);
    // Counts only the other guests' writes; notify after each lets the waiting read recheck.
    if (vmid != 100) ++written_;
    othersWritten_.notify_all();
    return status;
  }

 private:
  // Guards written_ between the read of 100 and the writes of the others.
  std::mutex waitMu_;
  std::condition_variable othersWritten_;
  int written_ = 0;
};

TEST_F(WatcherTest, SweepWritesGuestsInListOrderWhateverFinishesFirst) {
  // Three guests can be worked at once, so 100's blocked read does not hold up 101 and 102.
  configure("mode: api\nsweep_parallel: 3");
  FirstGuestLastClient client;
  for (int64_t vmid : {100, 101, 102}) client.addGuest(vmid, "pve1", proxmox::kQemu, kVM);
  Watcher watcher(*cfg_, client, logging::Logger(sink_, logging::Level::Info), State{});
  ASSERT_TRUE(watcher.Sweep({}));

  ASSERT_EQ(client.writes.size(), 3u);
  EXPECT_EQ(client.writes.back().vmid, 100);  // it did finish last
  std::vector<int64_t> logged;  // the guest of each guest line, in the order written
  for (const std::string& line : sink_->Lines()) {
    for (int64_t vmid : {100, 101, 102}) {
      if (line.find(" vmid=" + std::to_string(vmid) + " ") != std::string::npos) logged.push_back(vmid);
    }
  }
  ASSERT_FALSE(logged.empty());
  // Although 100 was written last, its log lines come first: the log follows the list order.
  EXPECT_TRUE(std::is_sorted(logged.begin(), logged.end())) << logText();
  EXPECT_THAT(logText(), HasSubstr("geprüft=3 angepasst=3 fehlgeschlagen=0\n"));
}

TEST(WatcherState, LoadAndSave) {
  testing::TempDir dir;
  // A missing state file is expected to start the mark at this time.
  const auto now = base::Time(std::chrono::seconds(1700000000));
  struct Case {
    std::string content;  // "-" = no file
    std::string error;    // prefix, empty = loads
    int64_t mark;
  };
  // Empty or non-object content fails; "{}" loads with mark 0; unknown keys are ignored; a quoted
  // number fails; 2^64 − 1 is out of range while INT64_MAX loads; one oversized known_vmids entry
  // fails the whole file.
  const Case cases[] = {
      {"-", "", 1700000000},
      {"", "stand auswerten: ", 0},
      {"not json", "stand auswerten: ", 0},
      {"[]", "stand auswerten: ", 0},
      {"{}", "", 0},
      {R"({"last_end_time":1234,"other":true})", "", 1234},
      {R"({"last_end_time":"1234"})", "stand auswerten: ", 0},
      {R"({"last_end_time":18446744073709551615})", "stand auswerten: ", 0},
      {R"({"last_end_time":9223372036854775807})", "", INT64_MAX},
      {R"({"last_end_time":5,"known_vmids":[100,18446744073709551615]})", "stand auswerten: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto path = dir / "state.json";
    // Clears the previous case's file so the "-" case really has none.
    std::filesystem::remove(path);
    if (c.content != "-") std::ofstream(path) << c.content;
    auto state = LoadState(path, now);
    if (!c.error.empty()) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().Message().rfind(c.error, 0), 0u) << state.error().Message();
      continue;
    }
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(state->LastEndTime, c.mark);
    // None of the loading cases has known_vmids, so the set stays unset.
    EXPECT_FALSE(state->KnownGuests);
    EXPECT_EQ(std::filesystem::exists(path), c.content != "-");  // a missing file is not written
  }
  State s;
  s.LastEndTime = 42;
  auto nested = dir / "a" / "b" / "state.json";
  // Save creates the missing directories a and b.
  ASSERT_TRUE(s.Save(nested));
  // With KnownGuests unset, known_vmids is left out of the file.
  EXPECT_EQ(testing::ReadFile(nested), R"({"last_end_time":42})");
}

// A state file must be a regular file of sane size: a device or an
// oversized file is never read, a FIFO does not hold up the start.
TEST(WatcherState, WhatIsNoStateFileIsRefused) {
  testing::TempDir dir;
  const auto fifo = dir / "fifo.json";
  // The FIFO has no writer; the expected error shows it is refused by type rather than read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = dir / "huge.json";
  std::ofstream(huge).close();
  // 20 << 20 = 20971520 bytes, above the 16777216 byte limit named in the expected error.
  std::filesystem::resize_file(huge, 20 << 20);  // sparse
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {"/dev/zero", "stand lesen: /dev/zero ist keine reguläre datei (zeichengerät)"},
      {fifo, "stand lesen: " + fifo.string() + " ist keine reguläre datei (fifo)"},
      {dir.Path(), "stand lesen: " + dir.Path().string() + " ist keine reguläre datei (verzeichnis)"},
      {huge, "stand lesen: " + huge.string() + " ist mit 20971520 bytes zu groß (höchstens 16777216)"},
  };
  for (const auto& [path, error] : cases) {
    // Called without a time; every case is expected to fail before any content is used.
    auto state = LoadState(path);
    ASSERT_FALSE(state) << path;
    EXPECT_EQ(state.error().Message(), error);
  }
}

}  // namespace
}  // namespace korvane::watcher
