// The service monitor: its settings, the counter's states pass by pass, the
// give-up mail, and the loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "services/monitor.h"
#include "support/fake_sender.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace korvane::services {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
using testing::FakeSender;

// Fixed clock reading in whole seconds. The monitor's clock lambda returns now_, which starts
// here, so activeSince(now_ - 24h) gives a run length of exactly 24h.
constexpr int64_t kNow = 1766000000;

// Answers from a table of unit states; counts restarts.
class FakeSystemd : public Systemd {
 public:
  // Status answers by unit name. A name missing from the map gets a default UnitStatus, which the
  // monitor logs as a unit systemd does not know (see UnitsThatCannotBeJudgedChangeNothing).
  std::map<std::string, base::Result<UnitStatus>> units;
  // Restart calls per unit. The count goes up before any failure is returned, so failed and
  // cut-off restarts are counted too.
  std::map<std::string, int> restarts;
  std::optional<std::string> restartFailure;
  bool restartStopped = false;  // the restart is cut off by the stop
  // Atomic because in the Run test the loop thread calls Restart while the test thread polls this
  // value.
  std::atomic<int> restartCalls = 0;  // read while a loop runs

  // When both are set, restartStopped is checked first, so a stop wins over restartFailure.
  base::Status Restart(std::stop_token, const std::string& unit) override {
    ++restarts[unit];
    ++restartCalls;
    if (restartStopped) return base::Fail(base::Stopped("systemctl restart " + unit + ": signal: killed"));
    if (restartFailure) return base::Fail(*restartFailure);
    return base::Ok();
  }
  base::Result<UnitStatus> Status(std::stop_token, const std::string& unit) override {
    auto it = units.find(unit);
    if (it == units.end()) return UnitStatus{};
    return it->second;
  }
};

// A unit that systemd knows and that has failed; Active stays false.
UnitStatus failed() { return {.Known = true, .Failed = true}; }
UnitStatus activeSince(base::Time since) { return {.Known = true, .Active = true, .Since = since}; }

// Each row pairs settings with the expected error text, and "" means the settings are accepted.
// Mode Off accepts no units and a limit of 0, while Enforce refuses both.
TEST(ServicesSettings, ValidateTable) {
  // Starts from the defaults switched to Enforce, so each row's change is checked under the rules
  // that Off does not apply.
  auto with = [](auto change) {
    Settings s = DefaultSettings();
    s.Mode = mode::Mode::Enforce();
    change(s);
    return s;
  };
  // The edges of stable_after: 1h is accepted and 59min is refused. The refusal prints the
  // duration as 59m0s.
  const std::pair<Settings, std::string> cases[] = {
      {DefaultSettings(), ""},
      {with([](Settings& s) { s.Mode = mode::Mode::Off(); s.Units = {}; s.RestartLimit = 0; }), ""},
      {with([](Settings&) {}), ""},
      {with([](Settings& s) { s.StableAfter = 1h; }), ""},
      {with([](Settings& s) { s.Units = {}; }), "units fehlt: ohne dienst hätte der monitor nichts zu tun"},
      {with([](Settings& s) { s.Units = {"a.service", ""}; }), "units enthält einen leeren eintrag"},
      {with([](Settings& s) { s.Units = {"--now"}; }), "units enthält einen ungültigen eintrag \"--now\""},
      {with([](Settings& s) { s.RestartLimit = 0; }), "restart_limit muss mindestens 1 sein, ist 0"},
      {with([](Settings& s) { s.StableAfter = 59min; }), "stable_after muss mindestens 1h sein, ist 59m0s"},
  };
  for (const auto& [settings, want] : cases) {
    auto checked = Validate(settings);
    // A passing Validate maps to "", so one comparison covers both accepted and refused rows.
    EXPECT_EQ(checked ? "" : checked.error().Message(), want);
  }
}

class MonitorTest : public ::testing::Test {
 protected:
  // The raw pointers are taken before ownership moves into Monitor, so tests can still steer the
  // fakes. State is loaded from statePath here, so files written with dir_.Write must exist before
  // make. Call make before set or pass, because systemd_ is null until then.
  void make(Settings settings) {
    auto systemd = std::make_unique<FakeSystemd>();
    systemd_ = systemd.get();
    auto sender = std::make_unique<FakeSender>();
    sender_ = sender.get();
    // A state that fails to load stops the test here, before a Monitor is built.
    auto loaded = loadState(statePath());
    ASSERT_TRUE(loaded);
    monitor_ = std::make_unique<Monitor>(settings, "pve1", std::move(systemd), std::move(sender),
                                         logging::Logger(sink_, logging::Level::Debug), std::move(*loaded),
                                         [this] { return now_; });
  }
  void make(mode::Mode mode, int64_t limit = 3) {
    Settings s = DefaultSettings();
    s.Mode = mode;
    s.RestartLimit = limit;
    make(s);
  }
  std::filesystem::path statePath() const { return dir_ / "services.json"; }
  // Returns "" when the file does not exist, so "never saved" can be told apart from any saved
  // content.
  std::string stored() const { return std::filesystem::exists(statePath()) ? dir_.Read("services.json") : ""; }
  // The exact compact JSON a save writes when pvestatd.service is the only unit. For example,
  // counted(2, true) gives restarts 2 and notified true.
  static std::string counted(int restarts, bool notified) {
    return "{\"units\":{\"pvestatd.service\":{\"restarts\":" + std::to_string(restarts) +
           ",\"notified\":" + (notified ? "true" : "false") + "}}}";
  }
  // One pass; the log lines it wrote, from "level=" on.
  std::vector<std::string> pass() {
    // A default stop token, so the pass is never cut off.
    monitor_->Tick({});
    return takeLines();
  }
  std::vector<std::string> takeLines() {
    std::vector<std::string> out;
    auto lines = sink_->Lines();
    // Each line is cut at "level=", dropping whatever the logger writes before it. taken_ makes
    // each call return only the lines written since the last call.
    for (size_t i = taken_; i < lines.size(); ++i) out.push_back(lines[i].substr(lines[i].find("level=")));
    taken_ = lines.size();
    return out;
  }
  // Only pvestatd.service is set, which is the one unit the default settings watch (the Run line
  // shows units=[pvestatd.service]).
  void set(UnitStatus st) { systemd_->units["pvestatd.service"] = st; }

  testing::TempDir dir_;
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
  base::Time now_ = base::Time(std::chrono::seconds(kNow));
  size_t taken_ = 0;
  FakeSystemd* systemd_ = nullptr;
  FakeSender* sender_ = nullptr;
  std::unique_ptr<Monitor> monitor_;
};

TEST_F(MonitorTest, ASeriesOfCrashesFromTheFirstRestartToTheResetEveryRowOnce) {
  make(mode::Mode::Enforce());
  set(activeSince(now_ - 48h));
  // Comparing with "" proves the state file was never created.
  EXPECT_TRUE(pass().empty());  // count 0 and running: nothing, nothing written
  EXPECT_EQ(stored(), "");

  set(failed());
  // Each failed pass restarts once and saves the new count. The log numbers the attempts 1, 2 and
  // 3 of 3.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_THAT(pass(), ElementsAre("level=WARN msg=\"dienst ist abgestürzt, wird neu gestartet\" "
                                    "unit=pvestatd.service versuch=" + std::to_string(attempt) + " von=3"));
    EXPECT_EQ(stored(), counted(attempt, false));
  }
  EXPECT_EQ(systemd_->restarts["pvestatd.service"], 3);

  // Up again, but not yet for stable_after: the count stays.
  set(activeSince(now_ - 23h));
  EXPECT_TRUE(pass().empty());
  set(failed());
  // The fourth failure finds the count at the limit. It gives up with one mail and saves notified
  // as true.
  EXPECT_THAT(pass(), ElementsAre("level=ERROR msg=\"dienst bleibt abgestürzt, keine neustarts mehr\" "
                                  "unit=pvestatd.service neustarts=3 grenze=3"));
  EXPECT_EQ(stored(), counted(3, true));
  ASSERT_EQ(sender_->sent.size(), 1u);
  // Once notified, later failed passes only log at DEBUG level: no mail and no restart.
  EXPECT_THAT(pass(), ElementsAre("level=DEBUG msg=\"dienst weiterhin abgestürzt, bereits gemeldet\" "
                                  "unit=pvestatd.service neustarts=3"));
  EXPECT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(systemd_->restarts["pvestatd.service"], 3);

  // Up for exactly stable_after (and some seconds, cut to whole minutes in the log).
  set(activeSince(now_ - 24h));
  EXPECT_THAT(pass(), ElementsAre("level=INFO msg=\"dienst wieder stabil, zähler zurückgesetzt\" "
                                  "unit=pvestatd.service laufzeit=24h0m0s vorher=3"));
  // The reset clears both the count and the notified flag.
  EXPECT_EQ(stored(), counted(0, false));
  set(activeSince(now_ - 25h - 59s));
  // With the count already at 0, a long run logs nothing. The reset line only appears when there
  // is a count to clear.
  EXPECT_TRUE(pass().empty());
}

TEST_F(MonitorTest, TheLogOfALongerRunIsCutToWholeMinutes) {
  make(mode::Mode::Enforce());
  set(failed());
  pass();
  set(activeSince(now_ - 26h - 7min - 59s));
  // 26h7m59s is logged as 26h7m0s, so the seconds are dropped, not rounded up.
  EXPECT_THAT(pass(), ElementsAre("level=INFO msg=\"dienst wieder stabil, zähler zurückgesetzt\" "
                                  "unit=pvestatd.service laufzeit=26h7m0s vorher=1"));
}

// With a limit of 1, the first failure still restarts (versuch=1 von=1) and the second gives up.
TEST_F(MonitorTest, LimitOneRestartsOnceThenGivesUp) {
  make(mode::Mode::Enforce(), 1);
  set(failed());
  EXPECT_THAT(pass(), ElementsAre(::testing::HasSubstr("versuch=1 von=1")));
  EXPECT_THAT(pass(), ElementsAre(::testing::HasSubstr("msg=\"dienst bleibt abgestürzt, keine neustarts mehr\"")));
  EXPECT_EQ(sender_->sent.size(), 1u);
}

// A failed mail leaves notified false, so every later pass sends again and logs the same two
// lines. Only after a send succeeds is true saved, and passes drop to DEBUG level.
TEST_F(MonitorTest, AFailedMailIsTriedAgainInEveryPass) {
  make(mode::Mode::Enforce(), 1);
  set(failed());
  pass();
  sender_->failure = "mail an admin@example.com über mail.example.com:25: verbindung abgelehnt";
  const auto lines = ElementsAre(
      "level=ERROR msg=\"dienst bleibt abgestürzt, keine neustarts mehr\" unit=pvestatd.service neustarts=1 grenze=1",
      "level=ERROR msg=\"meldung nicht verschickt\" unit=pvestatd.service neustarts=1 fehler=\"mail an "
      "admin@example.com über mail.example.com:25: verbindung abgelehnt\"");
  EXPECT_THAT(pass(), lines);
  EXPECT_THAT(pass(), lines);
  // The count stays 1, because giving up does not restart or count again.
  EXPECT_EQ(stored(), counted(1, false));
  sender_->failure.reset();
  pass();
  EXPECT_EQ(stored(), counted(1, true));
  EXPECT_THAT(pass(), ElementsAre(::testing::HasSubstr("level=DEBUG")));
}

// A failed restart still counts as an attempt. After the WARN line it is logged with the same "not
// checked" error as a failed status query.
TEST_F(MonitorTest, AFailedRestartCountsAndIsLoggedAsNotChecked) {
  make(mode::Mode::Enforce());
  set(failed());
  systemd_->restartFailure = "systemctl restart pvestatd.service: exit status 1: Job for pvestatd.service failed.";
  EXPECT_THAT(pass(), ElementsAre(::testing::HasSubstr("msg=\"dienst ist abgestürzt, wird neu gestartet\""),
                                  "level=ERROR msg=\"dienst nicht geprüft\" unit=pvestatd.service "
                                  "fehler=\"systemctl restart pvestatd.service: exit status 1: Job for "
                                  "pvestatd.service failed.\""));
  EXPECT_EQ(stored(), counted(1, false));
}

// A unit unknown to systemd and a failed status query each give an ERROR line, in the order of
// Units. A unit that is known but neither active nor failed gives no line. None of them is
// restarted or saved.
TEST_F(MonitorTest, UnitsThatCannotBeJudgedChangeNothing) {
  Settings s = DefaultSettings();
  s.Mode = mode::Mode::Enforce();
  s.Units = {"nosuch.service", "starting.service", "broken.service"};
  make(s);
  systemd_->units["starting.service"] = UnitStatus{.Known = true};
  systemd_->units["broken.service"] = base::Fail("systemctl show broken.service: exit status 1");
  EXPECT_THAT(pass(), ElementsAre("level=ERROR msg=\"dienst nicht geprüft\" unit=nosuch.service "
                                  "fehler=\"systemd kennt die unit nicht\"",
                                  "level=ERROR msg=\"dienst nicht geprüft\" unit=broken.service "
                                  "fehler=\"systemctl show broken.service: exit status 1\""));
  EXPECT_EQ(pass().size(), 2u);  // in every pass
  EXPECT_EQ(stored(), "");
  EXPECT_TRUE(systemd_->restarts.empty());
}

// SIGTERM kills systemctl under the monitor: the service is ending, and no
// unit is at fault.
TEST_F(MonitorTest, WorkCutOffByTheStopWritesNoErrorLine) {
  // Both the status query for cut.service and the restart of pvestatd.service end as Stopped.
  // Neither gives an ERROR line, yet the restart attempt is still logged and counted.
  Settings s = DefaultSettings();
  s.Mode = mode::Mode::Enforce();
  s.Units = {"cut.service", "pvestatd.service"};
  make(s);
  systemd_->units["cut.service"] = base::Fail(base::Stopped("systemctl show cut.service: signal: killed"));
  set(failed());
  systemd_->restartStopped = true;
  EXPECT_THAT(pass(), ElementsAre("level=WARN msg=\"dienst ist abgestürzt, wird neu gestartet\" "
                                  "unit=pvestatd.service versuch=1 von=3"));
  EXPECT_EQ(stored(), counted(1, false));
}

// Report mode logs what it would do, with the stored count, but does not restart or count. A
// stable run still clears the old count and flag.
TEST_F(MonitorTest, ModeReportCountsNothingButStillResetsAnOldCount) {
  dir_.Write("services.json", counted(2, true));
  make(mode::Mode::Report());
  set(failed());
  const auto line = ElementsAre("level=INFO msg=\"dienst ist abgestürzt, würde neu gestartet\" "
                                "unit=pvestatd.service \"bisherige neustarts\"=2");
  EXPECT_THAT(pass(), line);
  EXPECT_THAT(pass(), line);
  EXPECT_TRUE(systemd_->restarts.empty());
  EXPECT_EQ(stored(), counted(2, true));
  set(activeSince(now_ - 24h));
  pass();
  EXPECT_EQ(stored(), counted(0, false));
}

// A stored count of 5 is already past the new limit of 2, so the first failure gives up without
// any restart.
TEST_F(MonitorTest, ALimitLoweredBelowTheStoredCountGivesUpAtOnce) {
  dir_.Write("services.json", counted(5, false));
  make(mode::Mode::Enforce(), 2);
  set(failed());
  EXPECT_THAT(pass(), ElementsAre(::testing::HasSubstr("neustarts=5 grenze=2")));
  EXPECT_TRUE(systemd_->restarts.empty());
}

TEST_F(MonitorTest, TheGiveUpMail) {
  Settings s = DefaultSettings();
  s.Mode = mode::Mode::Enforce();
  // 36h instead of the default, to show that the body quotes StableAfter as set.
  s.StableAfter = 36h;
  make(s);
  // message is called directly with a count of 3, without any pass.
  const mail::Message msg = monitor_->message("pvestatd.service", 3);
  EXPECT_EQ(msg.Subject, "pve1: pvestatd.service ist 3-mal abgestürzt");
  // The signature ends with now_ formatted by base::RFC1123Z, so the expected text follows the
  // fixed clock.
  EXPECT_EQ(msg.Body,
            "Der Dienst pvestatd.service auf dem Node pve1 ist abgestürzt und wurde\n"
            "bereits 3-mal neu gestartet. Damit ist die eingestellte Grenze (3)\n"
            "erreicht — korvane startet ihn nicht mehr von selbst.\n"
            "\n"
            "Ein Dienst, der so oft stirbt, hat eine Ursache, die ein Neustart nicht\n"
            "behebt. Ein Blick ins Journal des Nodes ist jetzt fällig:\n"
            "\n"
            "    journalctl -u pvestatd.service --since \"-1 day\"\n"
            "\n"
            "Der Zähler fällt von selbst auf null zurück, sobald der Dienst wieder\n"
            "36h am Stück durchgelaufen ist.\n"
            "\n"
            "-- \n"
            "korvane auf pve1, " + base::RFC1123Z(now_) + "\n");
}

// A line end in the name could end a header or the mail's data, an escape
// sequence could rewrite the reader's terminal.
TEST_F(MonitorTest, TheGiveUpMailNamesTheUnitOnlyMadeSafe) {
  make(mode::Mode::Enforce());
  // The NUL is appended as a char, because inside a string literal it would end the C string
  // there. CR, LF, ESC, NUL and the byte 0xff each become U+FFFD, and the printable characters
  // stay as they are.
  const mail::Message msg = monitor_->message(std::string("x\r\n.\r\n\x1b[2J") + '\0' + "\xff.service", 3);
  const std::string shown = "x\uFFFD\uFFFD.\uFFFD\uFFFD\uFFFD[2J\uFFFD\uFFFD.service";
  EXPECT_EQ(msg.Subject, "pve1: " + shown + " ist 3-mal abgestürzt");
  EXPECT_THAT(msg.Body, ::testing::StartsWith("Der Dienst " + shown + " auf dem Node pve1 ist"));
  EXPECT_THAT(msg.Body, ::testing::HasSubstr("    journalctl -u " + shown + " --since"));
}

TEST_F(MonitorTest, RunLogsItsSettingsChecksAtOnceAndEndsOnStop) {
  make(mode::Mode::Enforce());
  set(failed());
  std::stop_source stop;
  {
    // The interval is 1h, so the restart awaited below can only come from the check Run makes when
    // it starts.
    std::jthread loop([&] { monitor_->Run(stop.get_token(), 1h); });
    ASSERT_TRUE(testing::WaitUntil([&] { return systemd_->restartCalls == 1; }));
    // Run listens to stop's token, not the jthread's own, so this request is what ends the loop.
    // The closing brace then joins the thread before takeLines reads the log.
    stop.request_stop();
  }
  auto lines = takeLines();
  // Two lines: the start line with the settings and the WARN line of the one restart.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "level=INFO msg=\"dienst-monitor gestartet\" node=pve1 modus=enforce units=[pvestatd.service] "
                      "neustarts=3 \"stabil ab\"=24h0m0s meldung=\"mail an admin@example.com über "
                      "mail.example.com:25\"");
}

}  // namespace
}  // namespace korvane::services
