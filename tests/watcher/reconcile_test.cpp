// The comparison of the guest list with the known guests: which guests it
// finds, when it runs, what the watcher does with them, and the known set in
// the state file (also across a kill at any moment of saving).

#include "watcher/reconcile.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "config/config.h"
#include "support/fake_client.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "watcher/watcher.h"

namespace korvane::watcher {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeClient;

int occurrences(const std::string& text, const std::string& part) {
  int found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

std::vector<int64_t> numbers(const std::vector<proxmox::GuestRef>& guests) {
  std::vector<int64_t> vmids;
  for (const auto& g : guests) vmids.push_back(g.VMID);
  return vmids;
}

TEST(ReconcileCompare, FindsTheUnknownOwnGuestsAndTheGoneOnes) {
  std::vector<proxmox::GuestRef> listed;
  for (auto [vmid, node] : {std::pair<int64_t, std::string>{105, "pve1"}, {100, "pve1"}, {300, "pve2"}, {101, "pve1"},
                            {102, "pve1"}}) {
    listed.push_back({vmid, node, proxmox::kQemu});
  }
  const auto onPve1 = [](const std::string& node) { return node == "pve1"; };
  const Difference diff = Compare(listed, {100, 103, 104}, {102}, onPve1);
  // 100 known, 102 tried by a task, 300 on another node; the list's order is kept
  EXPECT_EQ(numbers(diff.Unknown), (std::vector<int64_t>{105, 101}));
  EXPECT_EQ(diff.Gone, (std::set<int64_t>{103, 104}));

  const Difference everyNode = Compare(listed, {}, {}, [](const std::string&) { return true; });
  EXPECT_EQ(numbers(everyNode.Unknown), (std::vector<int64_t>{105, 100, 300, 101, 102}));
  EXPECT_TRUE(everyNode.Gone.empty());
}

TEST(ReconcileTiming, FirstPollThenOncePerIntervalFromTheLastComparison) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  Reconciler reconciler(base::Seconds(300), [&] { return now; });
  EXPECT_TRUE(reconciler.Due());
  // a guest list that cannot be read leaves the comparison due
  now += std::chrono::seconds(30);
  EXPECT_TRUE(reconciler.Due());
  reconciler.Compared();
  now += std::chrono::seconds(299);
  EXPECT_FALSE(reconciler.Due());
  now += std::chrono::seconds(1);
  EXPECT_TRUE(reconciler.Due());

  for (base::Duration off : {base::Duration::zero(), -base::Seconds(5)}) {
    Reconciler never(off, [&] { return now; });
    EXPECT_FALSE(never.Due());
  }
}

TEST(ReconcileConfig, IntervalDefaultsToFiveMinutesAndIsNeverBelowThePoll) {
  config::Environment env{[] { return base::Result<std::string>("pve1"); },
                          [](const std::string&) { return std::string(); }};
  struct Case {
    std::string text;
    base::Duration want;
    std::string error;  // empty: loads
  } cases[] = {
      {"", base::Seconds(300), ""},
      {"reconcile_interval: 0s\n", base::Duration::zero(), ""},
      {"poll_interval: 1h\n", base::Seconds(3600), ""},  // every poll
      {"reconcile_interval: 0\n", base::Duration::zero(), ""},
      {"reconcile_interval: 5\n", {}, "konfiguration auswerten: \"5\" ist keine zeitspanne, erwartet etwa \"30s\""},
      {"reconcile_interval: 30s\n", base::Seconds(30), ""},
      {"reconcile_interval: 1h\n", base::Seconds(3600), ""},
      {"poll_interval: 1m\nreconcile_interval: 59s\n", {},
       "reconcile_interval muss 0 oder mindestens poll_interval (1m0s) sein, ist 59s"},
      {"reconcile_interval: 29s\n", {}, "reconcile_interval muss 0 oder mindestens poll_interval (30s) sein, ist 29s"},
      {"reconcile_interval: -5m\n", {},
       "reconcile_interval muss 0 oder mindestens poll_interval (30s) sein, ist -5m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = config::LoadText("defaults: {iops: 500}\n" + c.text, env);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Message();
    ASSERT_TRUE(cfg->ReconcileInterval);
    EXPECT_EQ(cfg->ReconcileInterval->Value, c.want);
  }
}

constexpr const char* kConfig = R"(
api: {url: "https://127.0.0.1:8006", token_id: "korvane@pve!test", token_secret: "s3cret"}
defaults: {mbps_rd: 500}
rules:
  io_limits: off
  discard: enforce
)";

proxmox::ConfigMap disk(int64_t vmid) {
  return {{"scsi0", "local-lvm:vm-" + std::to_string(vmid) + "-disk-0,size=8G"}};
}

class ReconcileTest : public ::testing::Test {
 protected:
  std::filesystem::path statePath() const { return dir_ / "state.json"; }

  void configure(const std::string& globals) {
    config::Environment env{[] { return base::Result<std::string>("pve1"); },
                            [](const std::string&) { return std::string(); }};
    auto loaded = config::LoadText("state_file: " + statePath().string() + "\n" + globals + kConfig, env);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg_ = std::make_unique<config::Config>(std::move(*loaded));
  }
  // A watcher as after a start with this state.
  Watcher& start(int64_t mark, std::optional<std::set<int64_t>> known) {
    watcher_ = std::make_unique<Watcher>(*cfg_, client_, logging::Logger(sink_, logging::Level::Debug),
                                         State{mark, std::move(known)});
    return *watcher_;
  }
  std::set<int64_t> written() const {
    std::set<int64_t> vmids;
    for (const auto& w : client_.writes) vmids.insert(w.vmid);
    return vmids;
  }
  std::string logText() const { return sink_->Text(); }
  std::string stateText() const { return testing::ReadFile(statePath()); }

  testing::TempDir dir_;
  std::unique_ptr<config::Config> cfg_;
  FakeClient client_;
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(ReconcileTest, GuestsWithoutTasksAreHandledAtTheFirstPollAndKnownAfterwards) {
  configure("mode: api\n");
  for (int64_t vmid : {100, 101}) client_.addGuest(vmid, "pve1", proxmox::kQemu, disk(vmid));  // known before
  client_.addGuest(150, "pve2", proxmox::kQemu, disk(150));  // made while the service was down, its task gone
  client_.addGuest(151, "pve1", proxmox::kLxc, {{"rootfs", "local-lvm:subvol-151-disk-0,size=8G"}});
  client_.addGuest(152, "pve1", proxmox::kQemu, {{"scsi0", "local-lvm:vm-152-disk-0,size=8G"}, {"lock", "clone"}});
  client_.addGuest(153, "pve1", proxmox::kQemu, disk(153));  // handled by its task in this poll
  client_.addTask("qmcreate", "153", "pve1", 95);
  Watcher& w = start(90, std::set<int64_t>{100, 101, 102});  // 102 is gone

  ASSERT_TRUE(w.Tick({}));
  // 150 and 153 get discard; the container has nothing to add; the locked one waits for its task
  EXPECT_EQ(written(), (std::set<int64_t>{150, 153}));
  EXPECT_THAT(logText(), Not(HasSubstr("gefunden, regeln werden geprüft\" node=pve1 art=qemu vmid=153")));
  EXPECT_THAT(logText(), HasSubstr("level=INFO msg=\"gast ohne erfasste aufgabe gefunden, regeln werden geprüft\" "
                                   "node=pve2 art=qemu vmid=150\n"));
  EXPECT_THAT(logText(), HasSubstr("level=INFO msg=\"wird ergänzt\" node=pve2 art=qemu vmid=150 regel=discard "
                                   "feld=scsi0 wert=\"discard=on\" herkunft=\"\"\n"));
  EXPECT_THAT(logText(), HasSubstr("level=INFO msg=\"konfiguration ergänzt\" node=pve2 art=qemu vmid=150 felder=1\n"));
  EXPECT_THAT(logText(), HasSubstr("level=INFO msg=\"nichts zu ergänzen\" node=pve1 art=lxc vmid=151\n"));
  EXPECT_THAT(logText(), HasSubstr("level=DEBUG msg=\"gast noch gesperrt, später prüfen\" node=pve1 art=qemu "
                                   "vmid=152 sperre=clone\n"));
  EXPECT_THAT(logText(), HasSubstr("level=INFO msg=\"abgleich mit der gästeliste\" neu=2 verschwunden=1\n"));
  EXPECT_EQ(stateText(), R"({"known_vmids":[100,101,150,151,153],"last_end_time":95})");

  // Until the interval has passed the guest list is not read again.
  const int listed = client_.calls["ListGuests"];
  client_.addGuest(154, "pve1", proxmox::kQemu, disk(154));
  ASSERT_TRUE(w.Tick({}));
  EXPECT_EQ(client_.calls["ListGuests"], listed);
  EXPECT_EQ(written(), (std::set<int64_t>{150, 153}));

  // A restart compares at once: only what it does not know yet.
  client_.configs[152].erase("lock");
  client_.writes.clear();
  sink_ = std::make_shared<logging::MemorySink>();
  ASSERT_TRUE(start(95, LoadState(statePath())->KnownGuests).Tick({}));
  EXPECT_EQ(written(), (std::set<int64_t>{152, 154}));
  EXPECT_THAT(logText(), HasSubstr("msg=\"abgleich mit der gästeliste\" neu=2 verschwunden=0\n"));
}

TEST_F(ReconcileTest, OnlyTheOwnNodesGuestsAndNothingWhenNothingIsFound) {
  configure("only_own_node: true\n");  // mode local, own node pve1
  client_.addGuest(100, "pve1", proxmox::kQemu, disk(100));
  client_.addGuest(200, "pve2", proxmox::kQemu, disk(200));
  ASSERT_TRUE(start(90, std::set<int64_t>{100}).Tick({}));
  EXPECT_TRUE(client_.writes.empty());
  EXPECT_EQ(client_.calls["GuestConfig"], 0);
  EXPECT_THAT(logText(), Not(HasSubstr("abgleich")));
  EXPECT_FALSE(std::filesystem::exists(statePath()));  // nothing changed, nothing written
}

// A guest whose handling failed is not known: while its task is listed the
// task path retries it (the comparison of the same poll leaves it alone),
// once the task is gone the comparison does, until it works.
TEST_F(ReconcileTest, FailedGuestStaysUnknownUntilItsRulesAreWritten) {
  configure("mode: api\n");
  client_.addGuest(100, "pve1", proxmox::kQemu, disk(100));
  client_.addGuest(160, "pve1", proxmox::kQemu, disk(160));
  client_.addGuest(161, "pve1", proxmox::kQemu, disk(161));
  client_.failWrite = {160};
  client_.addTask("qmcreate", "160", "pve1", 100);
  client_.addTask("qmclone", "100", "pve1", 101);  // made 161: the failed 160 is no clone candidate
  ASSERT_TRUE(start(90, std::set<int64_t>{100}).Tick({}));
  EXPECT_EQ(occurrences(logText(), "konfiguration von qemu 160 schreiben: abgelehnt"), 1);
  EXPECT_THAT(logText(), HasSubstr("msg=\"aufgabe nicht verarbeitet\" upid=UPID:pve1:qmcreate:160:100 "));
  EXPECT_EQ(stateText(), R"({"known_vmids":[100,161],"last_end_time":99})");

  // The task fell off the list; after a restart the comparison tries 160 again.
  client_.tasks.clear();
  sink_ = std::make_shared<logging::MemorySink>();
  ASSERT_TRUE(start(99, std::set<int64_t>{100, 161}).Tick({}));
  EXPECT_THAT(logText(), HasSubstr("level=ERROR msg=\"gast nicht angepasst\" node=pve1 art=qemu vmid=160 "
                                   "fehler=\"konfiguration von qemu 160 schreiben: abgelehnt\"\n"));
  EXPECT_THAT(logText(), Not(HasSubstr("abgleich mit der gästeliste")));
  EXPECT_EQ(stateText(), R"({"known_vmids":[100,161],"last_end_time":99})");

  client_.failWrite.clear();
  ASSERT_TRUE(start(99, std::set<int64_t>{100, 161}).Tick({}));
  EXPECT_EQ(client_.writes.back().vmid, 160);
  EXPECT_EQ(stateText(), R"({"known_vmids":[100,160,161],"last_end_time":99})");
}

TEST_F(ReconcileTest, SwitchedOffOrWithoutKnownSetNothingIsHandled) {
  for (const bool off : {true, false}) {
    SCOPED_TRACE(off ? "reconcile_interval: 0s" : "state file without known_vmids");
    configure(off ? "mode: api\nreconcile_interval: 0s\n" : "mode: api\n");
    FakeClient client;
    client.addGuest(100, "pve1", proxmox::kQemu, disk(100));
    client.addGuest(150, "pve1", proxmox::kQemu, disk(150));
    std::filesystem::remove(statePath());
    Watcher w(*cfg_, client, logging::Logger(sink_, logging::Level::Info),
              State{90, off ? std::optional(std::set<int64_t>{100}) : std::nullopt});
    for (int poll = 0; poll < 2; ++poll) ASSERT_TRUE(w.Tick({}));
    EXPECT_TRUE(client.writes.empty());
    EXPECT_EQ(client.calls["ListGuests"], off ? 0 : 1);  // the baseline's
    if (!off) {
      EXPECT_EQ(stateText(), R"({"known_vmids":[100,150],"last_end_time":90})");
    }
  }
}

TEST_F(ReconcileTest, UnreadableGuestListIsReportedAfterTheTasksAreSaved) {
  configure("mode: api\n");
  client_.addGuest(150, "pve1", proxmox::kQemu, disk(150));
  client_.addTask("qmcreate", "150", "pve1", 95);
  client_.failures["ListGuests"] = "gäste abrufen: verbindung abgelehnt";
  Watcher& w = start(90, std::set<int64_t>{});
  auto polled = w.Tick({});
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().Message(), "gäste abrufen: verbindung abgelehnt");
  EXPECT_EQ(stateText(), R"({"known_vmids":[150],"last_end_time":95})");

  // the comparison is still due at the next poll
  client_.failures.clear();
  client_.addGuest(151, "pve1", proxmox::kQemu, disk(151));
  ASSERT_TRUE(w.Tick({}));
  EXPECT_EQ(written(), (std::set<int64_t>{150, 151}));
}

TEST_F(ReconcileTest, SweepMakesItsGuestsKnownInAStateFileThatKeepsThem) {
  configure("mode: api\n");
  client_.addGuest(100, "pve1", proxmox::kQemu, disk(100));
  client_.addGuest(150, "pve1", proxmox::kQemu, disk(150));
  client_.addGuest(151, "pve1", proxmox::kQemu, disk(151));
  client_.failConfig = {151};

  // No state file: none is made. An old one without the set stays as it is.
  for (const std::string content : {"", R"({"last_end_time":42})"}) {
    std::filesystem::remove(statePath());
    if (!content.empty()) testing::WriteFile(statePath(), content);
    ASSERT_FALSE(start(0, LoadState(statePath())->KnownGuests).Sweep({}));
    EXPECT_EQ(stateText(), content);
  }

  // A service saved a later mark meanwhile: it is kept, the swept guests are added, the failed one is not.
  testing::WriteFile(statePath(), R"({"known_vmids":[100],"last_end_time":42})");
  Watcher& w = start(0, LoadState(statePath())->KnownGuests);
  testing::WriteFile(statePath(), R"({"known_vmids":[100,99],"last_end_time":77})");
  ASSERT_FALSE(w.Sweep({}));
  EXPECT_EQ(stateText(), R"({"known_vmids":[99,100,150],"last_end_time":77})");
}

// The state file is replaced whole: a process killed at any moment of saving
// leaves either the known set before or the one after, never a part.
TEST(ReconcileState, KnownSetSurvivesAKillAtAnyMomentOfSaving) {
  testing::TempDir dir;
  const auto path = dir / "state.json";
  State before{100, std::set<int64_t>{}}, after{200, std::set<int64_t>{}};
  for (int64_t vmid = 100; vmid < 60'000; ++vmid) before.KnownGuests->insert(vmid);
  after.KnownGuests = before.KnownGuests;
  for (int64_t vmid = 70'000; vmid < 100'000; ++vmid) after.KnownGuests->insert(vmid);
  after.KnownGuests->erase(5000);
  ASSERT_TRUE(before.Save(path));

  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pause(0, 60);
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        if (!(i % 2 == 0 ? after : before).Save(path)) ::_exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended on its own in round " << round;

    auto got = LoadState(path);
    ASSERT_TRUE(got) << got.error().Message();
    const bool isBefore = got->LastEndTime == 100 && got->KnownGuests == before.KnownGuests;
    const bool isAfter = got->LastEndTime == 200 && got->KnownGuests == after.KnownGuests;
    ASSERT_TRUE(isBefore || isAfter) << "round " << round << ": mark " << got->LastEndTime;
  }
}

}  // namespace
}  // namespace korvane::watcher
