// The periodic report: settings, when it is due, what a tick logs, mails and
// stores, and the mail's text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "report/report.h"
#include "support/fake_client.h"
#include "support/fake_sender.h"
#include "support/files.h"
#include "support/sections.h"
#include "support/temp_dir.h"

namespace korvane::report {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeClient;
using testing::FakeSender;
using namespace std::chrono_literals;

// 1 << 30 is 1073741824 bytes.
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kStart = 1766000000;  // the first "now" of every test
// This is the delivery text the LogOnly sender gives in place of a recipient.
constexpr const char* kLogOnly = "nur im protokoll (kein mailserver eingerichtet)";

// One finding of four checks, so that the check order (backup, bandwidth,
// replication, memory) differs from the grouped order (memory before replication).
void FourFindings(FakeClient& fake) {
  // 15 GiB committed on a 16 GiB node is 93.75 %, which the expected line shows as 93 %. The
  // uncovered container, the unlimited replication job and the empty bandwidth options give the
  // other three findings.
  fake.nodes = {{"node1", "online", 16 * kGiB, 0}};
  fake.guests = {{101, "node1", "web", proxmox::kQemu, 15 * kGiB, "running", 0, ""}};
  fake.notBackedUp = {{102, "", "", proxmox::kLxc, 0, "stopped", 0, ""}};
  fake.replicationJobs = {{"101-0", 101, "node1", "node2", "*/15", "", ""}};
}

// Each line repeats the total count befunde=4 and is listed in the order the checks run.
const std::vector<std::string> kFourFindings = {
    "level=INFO msg=\"im bericht\" befunde=4 prüfung=backup_coverage betrifft=\"Container 102\"",
    "level=INFO msg=\"im bericht\" befunde=4 prüfung=bandwidth_limits "
    "betrifft=\"Es ist keine einzige Bandbreitengrenze gesetzt\"",
    "level=INFO msg=\"im bericht\" befunde=4 prüfung=replication_rate "
    "betrifft=\"Replikationsauftrag 101-0 (node1 → node2) läuft ungebremst\"",
    "level=INFO msg=\"im bericht\" befunde=4 prüfung=memory_overcommit "
    "betrifft=\"node1: laufende Gäste haben 15.0 GiB von 16.0 GiB zugesagt (93 %)\"",
};

class ReporterTest : public ::testing::Test {
 protected:
  // The state directory does not exist at the start, so the reporter has to create it before it
  // can store a time.
  std::filesystem::path statePath() const { return dir_ / "state" / "report.json"; }

  // A reporter of node pve1 in the given mode, with the checks of the advice
  // section; sender null means the fake sender.
  void make(mode::Mode mode, std::unique_ptr<mail::Sender> sender = nullptr, const std::string& advice = "",
            std::string ownNode = "pve1") {
    Settings settings;
    settings.Mode = mode;
    settings.Node = "pve1";
    // The raw pointer is taken before ownership moves into the reporter. It stays valid only as
    // long as reporter_, and each make call points it at the new fake.
    if (!sender) {
      auto fake = std::make_unique<FakeSender>();
      sender_ = fake.get();
      sender = std::move(fake);
    }
    // An empty advice text leaves every check at its default, and lines such as "x: off" switch
    // single checks off.
    auto checks = advice::Build(testing::ParseSection(advice), {});
    ASSERT_TRUE(checks) << checks.error().Message();
    logging::Logger log(sink_, logging::Level::Info);
    // The clock reads now_ live, so advance() moves the reporter's time without any waiting.
    auto made = New(settings, std::move(ownNode), statePath(), std::move(*checks), client_, std::move(sender), log,
                    [this] { return now_; });
    ASSERT_TRUE(made) << made.error().Message();
    reporter_ = std::move(*made);
  }

  void advance(base::Duration d) { now_ += std::chrono::duration_cast<base::Clock::duration>(d); }

  // The log lines not taken before, from "level=" on.
  std::vector<std::string> takeLines() {
    std::vector<std::string> out;
    auto lines = sink_->Lines();
    for (size_t i = taken_; i < lines.size(); ++i) {
      auto at = lines[i].find("level=");
      out.push_back(at == std::string::npos ? lines[i] : lines[i].substr(at));
    }
    taken_ = lines.size();
    return out;
  }
  std::vector<std::string> tick() {
    reporter_->Tick({});
    return takeLines();
  }

  std::string stateText() const { return dir_.Read("state/report.json"); }
  // The stored time is whole seconds since the epoch; for example, stored(168h) is kStart +
  // 604800.
  static std::string stored(base::Duration after) {
    return "{\"last_sent\":" + std::to_string(kStart + std::chrono::duration_cast<std::chrono::seconds>(after).count()) +
           "}";
  }

  testing::TempDir dir_;
  FakeClient client_;
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
  // This starts a quarter second past kStart, so a stored last_sent of exactly kStart shows that
  // the time is cut down to whole seconds.
  base::Time now_ = base::Time(std::chrono::seconds(kStart)) + 250ms;
  size_t taken_ = 0;
  FakeSender* sender_ = nullptr;
  std::unique_ptr<Reporter> reporter_;
};

// Off needs neither a node nor an interval. The Enforce case with no node and 0s fails on the node
// alone, so the node is checked before the interval. Durations print in hours, minutes and
// seconds, so 3599s shows as 59m59s.
TEST(Settings, Validate) {
  const char* const noNode =
      "node fehlt: ohne ihn verschickt jede instanz denselben bericht — bei einer installation je node also "
      "einmal pro node";
  struct Case {
    mode::Mode mode;
    const char* node;
    base::Duration every;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {mode::Mode::Off(), "", 0s, nullptr},
      {mode::Mode::Report(), "pve1", 1h, nullptr},
      {mode::Mode::Enforce(), "pve1", 168h, nullptr},
      {mode::Mode::Enforce(), "pve1", 59min, "every muss mindestens 1h sein, ist 59m0s"},
      {mode::Mode::Report(), "pve1", 3599s, "every muss mindestens 1h sein, ist 59m59s"},
      {mode::Mode::Report(), "", 168h, noNode},
      {mode::Mode::Enforce(), "", 0s, noNode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode.Text()) + " " + c.node + " " + base::FormatDuration(c.every));
    Settings s{c.mode, c.node, c.every};
    auto checked = Validate(s);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), c.error);
    }
  }
}

TEST_F(ReporterTest, ResponsibleOnlyForTheExactName) {
  // The own node must equal the configured "pve1" exactly; a different case or an added domain
  // does not count.
  for (const auto& [own, responsible] : {std::pair{"pve1", true}, {"Pve1", false}, {"pve1.example.com", false}}) {
    SCOPED_TRACE(own);
    make(mode::Mode::Report(), nullptr, "", own);
    EXPECT_EQ(reporter_->Responsible(), responsible);
  }
}

// With the default interval of 168h, the report is due when it was never sent or when 168h or more
// have passed. It is also due when the stored time lies more than 168h ahead of now, as from a
// clock that ran ahead. A stored time exactly 168h ahead is not due.
TEST_F(ReporterTest, DueAfterEveryOrUnderAClockThatWasFarAhead) {
  struct Case {
    const char* name;
    std::optional<base::Duration> lastSent;  // relative to now; nullopt: never
    bool due;
  };
  const Case cases[] = {
      {"never sent", std::nullopt, true},
      {"one every ago", -168h, true},
      {"longer ago", -400h, true},
      {"a second short", -168h + 1s, false},
      {"just now", 0s, false},
      {"ahead by less than one every", 100h, false},
      {"ahead by exactly one every", 168h, false},
      {"ahead by more than one every", 168h + 1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lastSent) {
      // The stored time is in whole seconds, and now_ is cut to whole seconds too after make.
      // Every gap is then an exact number of seconds: "a second short" is 167h59m59s and therefore
      // not due.
      auto at = std::chrono::time_point_cast<std::chrono::seconds>(now_ + *c.lastSent);
      dir_.Write("state/report.json", "{\"last_sent\":" + std::to_string(at.time_since_epoch().count()) + "}");
    } else {
      std::filesystem::remove(statePath());
    }
    make(mode::Mode::Enforce());
    now_ = std::chrono::time_point_cast<std::chrono::seconds>(now_);
    EXPECT_EQ(reporter_->due(), c.due);
  }
}

TEST_F(ReporterTest, FirstReportAtOnceThenAfterEvery) {
  FourFindings(client_);
  // No state file exists, so the first tick sends at once and stores kStart.
  make(mode::Mode::Enforce());
  EXPECT_THAT(tick(), ElementsAre("level=INFO msg=\"bericht verschickt\" befunde=4 "
                                  "an=\"mail an admin@example.com über mail.example.com:25\""));
  ASSERT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(sender_->sent[0].subject, "pve1: korvane meldet 4 Befund(e)");
  EXPECT_EQ(stateText(), stored(0s));

  advance(168h - 1s);
  EXPECT_THAT(tick(), ElementsAre());
  // One second before the interval ends nothing is logged, and the unchanged call count shows the
  // checks did not even run.
  EXPECT_EQ(client_.calls["NotBackedUp"], 1);  // not due: the checks do not run
  advance(1s);
  EXPECT_EQ(tick().size(), 1u);
  EXPECT_EQ(sender_->sent.size(), 2u);
  EXPECT_EQ(stateText(), stored(168h));
}

TEST_F(ReporterTest, NothingFoundStoresTheTimeAndWaits) {
  // Bandwidth is switched off because the fake's empty options would otherwise give a finding.
  // Even with nothing found the time is stored, so the next run waits a full interval.
  make(mode::Mode::Enforce(), nullptr, "bandwidth_limits: off\n");
  EXPECT_THAT(tick(), ElementsAre("level=INFO msg=\"bericht fällig, nichts zu melden\""));
  EXPECT_EQ(stateText(), stored(0s));
  EXPECT_TRUE(sender_->sent.empty());
  advance(30s);
  EXPECT_THAT(tick(), ElementsAre());
  EXPECT_EQ(client_.calls["NotBackedUp"], 1);
}

// Any failing check blocks the whole report. Each failure is logged with the check's name, nothing
// is mailed or stored, and so the tick 30s later runs everything again.
TEST_F(ReporterTest, FailingChecksPreventTheReportAtEveryTick) {
  FourFindings(client_);
  client_.failures["GetOptions"] = "rechenzentrums-einstellungen abrufen: weg";
  client_.failures["ReplicationJobs"] = "replikationsaufträge abrufen: weg";
  make(mode::Mode::Enforce());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(tick(), ElementsAre("level=ERROR msg=\"prüfung im bericht fehlgeschlagen\" "
                                    "fehler=\"prüfung bandwidth_limits: rechenzentrums-einstellungen abrufen: weg\"",
                                    "level=ERROR msg=\"prüfung im bericht fehlgeschlagen\" "
                                    "fehler=\"prüfung replication_rate: replikationsaufträge abrufen: weg\""));
    EXPECT_TRUE(sender_->sent.empty());
    EXPECT_FALSE(std::filesystem::exists(statePath()));
    advance(30s);
  }
}

// SIGTERM cuts a check off: the service is ending, no check failed, and
// the report stays due for the next start.
TEST_F(ReporterTest, AChecksCutOffByTheStopWritesNoErrorLine) {
  // This override returns a Stopped error while the token passed to Tick is never stopped. The
  // reporter therefore tells a cut-off apart from a failure by the error's kind, and it neither
  // logs an error nor stores a time.
  struct CutOff : FakeClient {
    base::Result<proxmox::Options> GetOptions(std::stop_token) override {
      return base::Fail(base::Stopped("rechenzentrums-einstellungen abrufen: abgebrochen"));
    }
  } cut;
  FourFindings(cut);
  auto checks = advice::Build(testing::ParseSection(""), {});
  ASSERT_TRUE(checks) << checks.error().Message();
  Settings settings;
  settings.Mode = mode::Mode::Enforce();
  settings.Node = "pve1";
  auto sender = std::make_unique<FakeSender>();
  FakeSender* sent = sender.get();
  auto made = New(settings, "pve1", statePath(), std::move(*checks), cut, std::move(sender),
                  logging::Logger(sink_, logging::Level::Info), [this] { return now_; });
  ASSERT_TRUE(made) << made.error().Message();
  reporter_ = std::move(*made);
  EXPECT_THAT(tick(), ElementsAre());
  EXPECT_TRUE(sent->sent.empty());
  EXPECT_FALSE(std::filesystem::exists(statePath()));
}

// A stop that comes while the checks run makes the run no report, even when
// every check came back: nothing is mailed or logged as found, and the stored
// time stays as it was.
TEST_F(ReporterTest, ARunCutOffByTheStopSendsAndStoresNothing) {
  // The stop is requested from inside GetOptions, so that check still returns normally. The
  // reporter must check the token after the run to drop the mail, the Report mode log lines and
  // even the time stored when nothing was found.
  struct Case {
    const char* name;
    mode::Mode mode;
    bool finding;
  };
  const Case cases[] = {
      {"a finding to mail", mode::Mode::Enforce(), true},
      {"a finding to log", mode::Mode::Report(), true},
      {"nothing found", mode::Mode::Enforce(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A time 200h back makes the report due, and it must still read the same afterwards.
    const std::string before = stored(-200h);
    dir_.Write("state/report.json", before);
    // client_ lives across the cases, so the options are reset each time. A "default" limit means
    // bandwidth_limits finds nothing.
    client_.options.BandwidthLimits.clear();
    if (!c.finding) client_.options.BandwidthLimits["default"] = "102400";
    // bandwidth_limits alone: it has no loop that could see the stop itself.
    make(c.mode, nullptr,
         "backup_coverage: off\nreplication_rate: off\nzfs_health: off\nzfs_redundancy: off\n"
         "memory_overcommit: off\n");
    std::stop_source source;
    client_.onCall["GetOptions"] = [&] { source.request_stop(); };
    reporter_->Tick(source.get_token());
    EXPECT_THAT(takeLines(), ElementsAre());
    EXPECT_TRUE(sender_->sent.empty());
    EXPECT_EQ(stateText(), before);
  }
}

// A failed send is logged with its error and leaves the stored time alone. The call count rising
// by one per tick shows each retry runs the checks again rather than resending the old result.
TEST_F(ReporterTest, AFailedSendIsRetriedWithAFreshRun) {
  FourFindings(client_);
  dir_.Write("state/report.json", stored(-200h));
  make(mode::Mode::Enforce());
  sender_->failure = "mail an admin@example.com über mail.example.com:25: verbindung abgelehnt";
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(tick(), ElementsAre("level=ERROR msg=\"bericht nicht verschickt\" befunde=4 "
                                    "fehler=\"mail an admin@example.com über mail.example.com:25: "
                                    "verbindung abgelehnt\""));
    EXPECT_EQ(client_.calls["NotBackedUp"], i);
    EXPECT_EQ(stateText(), stored(-200h));
    advance(30s);
  }
  sender_->failure.reset();
  client_.notBackedUp.clear();  // the fresh run finds one less
  EXPECT_THAT(tick(), ElementsAre(HasSubstr("msg=\"bericht verschickt\" befunde=3 ")));
  ASSERT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(sender_->sent[0].subject, "pve1: korvane meldet 3 Befund(e)");
  // After two advances of 30s the successful tick stores kStart + 60.
  EXPECT_EQ(stateText(), stored(60s));
}

// Report mode logs each finding in check order, ungrouped, mails nothing, and still stores the
// time.
TEST_F(ReporterTest, ModeReportLogsEachFindingInCheckOrder) {
  FourFindings(client_);
  make(mode::Mode::Report());
  EXPECT_EQ(tick(), kFourFindings);
  EXPECT_TRUE(sender_->sent.empty());
  EXPECT_EQ(stateText(), stored(0s));
}

TEST_F(ReporterTest, LogOnlySenderInEnforceLogsTheFindingsToo) {
  FourFindings(client_);
  // With LogOnly in Enforce the findings are logged first, followed by a "sent" line naming the
  // log-only delivery.
  make(mode::Mode::Enforce(), std::make_unique<mail::LogOnly>());
  auto expected = kFourFindings;
  expected.push_back(std::string("level=INFO msg=\"bericht verschickt\" befunde=4 an=\"") + kLogOnly + "\"");
  EXPECT_EQ(tick(), expected);
  EXPECT_EQ(stateText(), stored(0s));
}

TEST_F(ReporterTest, AnUnsavedTimeIsLoggedAndKeptInMemory) {
  make(mode::Mode::Enforce(), nullptr, "bandwidth_limits: off\n");
  // A plain file named "state" makes creating the directory fail.
  dir_.Write("state", "");  // a file where the directory should be
  auto lines = tick();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "level=INFO msg=\"bericht fällig, nichts zu melden\"");
  EXPECT_THAT(lines[1], HasSubstr("level=ERROR msg=\"zeitpunkt des berichts nicht gesichert\" "
                                  "fehler=\"verzeichnis für den bericht anlegen: "));
  // The time kept in memory still counts, so the next tick is not due again at once.
  EXPECT_FALSE(reporter_->due());
}

TEST_F(ReporterTest, NewFailsWithTheStateFilesError) {
  // New reads the state file right away, and a broken file makes New fail with a message that
  // gives the line and column.
  dir_.Write("state/report.json", "{");
  auto checks = advice::Build({}, {});
  ASSERT_TRUE(checks);
  auto made = New(Settings{mode::Mode::Report(), "pve1", 168h}, "pve1", statePath(), std::move(*checks), client_,
                  std::make_unique<mail::LogOnly>(), logging::Logger(sink_, logging::Level::Info));
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().Message(), ::testing::StartsWith("zeitpunkt des berichts auswerten: zeile 1, spalte "));
}

// A group's header is underlined with as many dashes as it has characters: backup_coverage is 15
// characters, so 15 dashes. The group's findings are listed by subject and followed by the reasons
// once. After the advice part comes a signature line "-- " and then the node with an RFC 1123
// date.
TEST_F(ReporterTest, MessageOfOneGroupLineByLine) {
  make(mode::Mode::Enforce());
  std::vector<advice::Finding> findings = {
      {"backup_coverage", "VM 101 (web01) auf node2", "Ohne Sicherung ist er verloren.", "Sicherung einrichten."},
      {"backup_coverage", "Container 205 auf node1", "Ohne Sicherung ist er verloren.", "Sicherung einrichten."},
  };
  const mail::Message msg = reporter_->message(findings);
  EXPECT_EQ(msg.Subject, "pve1: korvane meldet 2 Befund(e)");
  std::vector<std::string> lines;
  // Only lines ending in a newline are collected, which is why the next check makes sure the body
  // ends with one.
  for (size_t start = 0, end; (end = msg.Body.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(msg.Body.substr(start, end - start));
  }
  EXPECT_EQ(msg.Body.back(), '\n');
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Der regelmäßige Blick auf den Cluster hat 2 Punkt(e) gefunden.",
                       "Geändert wurde nichts — das hier sind Empfehlungen.",
                       "",
                       "backup_coverage",
                       "---------------",
                       "",
                       "  - VM 101 (web01) auf node2",
                       "  - Container 205 auf node1",
                       "",
                       "  Warum:   Ohne Sicherung ist er verloren.",
                       "  Was tun: Sicherung einrichten.",
                       "",
                       "Nachsehen lässt sich das jederzeit auf dem Node:",
                       "",
                       "    korvane -check",
                       "",
                       "Wer einen dieser Punkte bewusst so lassen will, schaltet die zugehörige",
                       "Prüfung unter \"advice:\" ab — dann steht sie auch hier nicht mehr.",
                       "",
                       "-- ",
                       "korvane auf pve1, " + base::RFC1123Z(now_),
                   }));
  // The regex pins the date's shape, with a numeric zone offset, whatever the local time zone.
  EXPECT_THAT(lines.back(), ::testing::MatchesRegex(
                                "korvane auf pve1, [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] 20[0-9][0-9] "
                                "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] [-+][0-9][0-9][0-9][0-9]"));
}

// Groups are ordered by check name, so memory_overcommit comes before zfs_health even though a
// zfs_health finding came first. Within a group the input order is kept, and the header counts
// findings (3), not groups.
TEST_F(ReporterTest, MessageCountsFindingsAndSortsGroupsByCheck) {
  make(mode::Mode::Enforce());
  std::vector<advice::Finding> findings = {
      {"zfs_health", "Pool tank auf node1 ist DEGRADED", "w1", "a1"},
      {"memory_overcommit", "node1: zu viel zugesagt", "w2", "a2"},
      {"zfs_health", "Pool rpool auf node2 ist FAULTED", "w1", "a1"},
  };
  const std::string body = reporter_->message(findings).Body;
  EXPECT_THAT(body, ::testing::StartsWith("Der regelmäßige Blick auf den Cluster hat 3 Punkt(e) gefunden.\n"));
  EXPECT_THAT(body, HasSubstr("\n\nmemory_overcommit\n-----------------\n\n  - node1: zu viel zugesagt\n\n"
                              "  Warum:   w2\n  Was tun: a2\n"
                              "\nzfs_health\n----------\n\n  - Pool tank auf node1 ist DEGRADED\n"
                              "  - Pool rpool auf node2 ist FAULTED\n\n  Warum:   w1\n  Was tun: a1\n"
                              "\nNachsehen lässt sich"));
}

TEST_F(ReporterTest, RunLogsItsSettingsThenReportsAtOnceAndEndsOnStop) {
  FourFindings(client_);
  make(mode::Mode::Enforce(), nullptr, "zfs_health: off\n");
  std::stop_source stop;
  // Sending requests the stop, so Run ends right after its first pass.
  sender_->onSend = [&] { stop.request_stop(); };
  {
    // An hour's interval: only the first pass, made at once, can send.
    std::jthread service([&] { reporter_->Run(stop.get_token(), 1h); });
    testing::WaitUntil([&] { return stop.stop_requested(); });
    stop.request_stop();
  }
  auto lines = takeLines();
  ASSERT_EQ(lines.size(), 2u);
  // The settings line comes first and gives the node, the mode, the interval, the state of each
  // check and the delivery target.
  EXPECT_EQ(lines[0],
            "level=INFO msg=\"bericht eingerichtet\" node=pve1 modus=enforce abstand=168h0m0s "
            "prüfungen=\"backup_coverage=report bandwidth_limits=report replication_rate=report zfs_health=off "
            "zfs_redundancy=report memory_overcommit=report\" "
            "versand=\"mail an admin@example.com über mail.example.com:25\"");
  EXPECT_THAT(lines[1], HasSubstr("msg=\"bericht verschickt\" befunde=4 "));
  EXPECT_EQ(stateText(), stored(0s));
}

}  // namespace
}  // namespace korvane::report
