// The service monitor in service mode: the real binary against pvesim's
// systemctl front and a real SMTP server (aiosmtpd).
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include "e2e/fixture.h"
#include "support/smtp_server.h"

namespace korvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// This unit is the default for the unit helpers of the fixture.
const std::string kUnit = "pvestatd.service";

class ServicesEndToEnd : public EndToEnd {
 protected:
  // The state file in which the service keeps each unit's restart count and whether a mail has
  // been sent.
  std::string servicesPath() const { return (dir_ / "state" / "services.json").string(); }
  std::string servicesConfig(const std::string& services, const std::string& mail = "") {
    return writeConfig("node: pve1\nservices:\n" + services + (mail.empty() ? "" : "mail:\n" + mail));
  }
  // The -debug flag makes DEBUG lines visible. Each run writes its streams under its own name in
  // the fixture directory.
  Process startDebug(const std::string& config, const std::string& name) const {
    return Process({.argv = {KorvaneBinary(), "-config", config, "-debug"}, .env = env(), .streams = dir_ / name});
  }
  // The unit's state is read from and set through pvesim's control API.
  Json unit(const std::string& name = kUnit) const { return sim_.Ctl("GET", "/units/" + name); }
  void setUnit(const Json& body, const std::string& name = kUnit) const { sim_.Ctl("POST", "/units/" + name, body); }
  // The exact WARN line for the n-th restart. von=3 is fixed, so this helper fits only
  // restart_limit 3.
  static std::string attempt(int n) {
    return "level=WARN msg=\"dienst ist abgestürzt, wird neu gestartet\" unit=pvestatd.service versuch=" +
           std::to_string(n) + " von=3\n";
  }
};

// Whether a process with these arguments runs, by its command line.
bool running(const std::string& args) {
  // Scans /proc for a process whose command line contains args.
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    // Only purely numeric entries are process directories.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      // cmdline separates its arguments with NUL bytes, so args must use '\0' between words to
      // match more than one.
      cmdline = ReadFile("/proc/" + pid + "/cmdline");
    } catch (...) {
      // A failed read means the process ended between readdir and the read.
      continue;  // ended meanwhile
    }
    if (cmdline.find(args) != std::string::npos) found = true;
  }
  closedir(proc);
  return found;
}

TEST_F(ServicesEndToEnd, RestartedUpToTheLimitAcrossARestartThenOneMailThenQuietUntilStableAgain) {
  SMTPServer smtp;
  const std::string config = servicesConfig("  mode: enforce\n  restart_limit: 3\n",
                                            "  to: admin@example.org\n  from: korvane@pve1.example.org\n"
                                            "  server: " + smtp.Address() + "\n");
  // Crashed, and every restart crashes again at once.
  setUnit({{"crash", true}, {"crash_after_s", 0}});

  // The first run is expected to reach the second restart.
  Process first = startDebug(config, "first");
  ASSERT_TRUE(waitFor(first, attempt(2))) << first.Out() << first.Err();
  // The second restart has reached systemd and its count is stored (a stop
  // in the middle of a restart would count it too, but not in pvesim).
  ASSERT_TRUE(WaitUntil([&] {
    // Both pvesim's count and the stored count must reach 2 before the stop, so the second run
    // starts from 2.
    return unit()["restarts"] == 2 && ReadFile(servicesPath()).find("\"restarts\":2") != std::string::npos;
  }));
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_THAT(first.Out(), HasSubstr("msg=\"dienst-monitor gestartet\" node=pve1 modus=enforce "
                                     "units=[pvestatd.service] neustarts=3 \"stabil ab\"=24h0m0s "
                                     "meldung=\"mail an admin@example.org über " + smtp.Address() + "\"\n"));
  EXPECT_THAT(first.Out(), HasSubstr(attempt(1)));
  // No mail has been sent yet, so notified is still false.
  EXPECT_THAT(ReadFile(servicesPath()), HasSubstr("{\"restarts\":2,\"notified\":false}"));

  // The count survives the restart of korvane: one more restart, then the give-up.
  Process second = startDebug(config, "second");
  // The test waits for two "bereits gemeldet" lines: the run has given up and later passes stay
  // quiet.
  ASSERT_TRUE(waitFor(second, "msg=\"dienst weiterhin abgestürzt, bereits gemeldet\"", 2))
      << second.Out() << second.Err();
  const std::string out = second.Out();
  // The second run restarts only once, making the third restart in all.
  EXPECT_EQ(occurrences(out, "wird neu gestartet"), 1) << out;
  EXPECT_THAT(out, HasSubstr(attempt(3)));
  EXPECT_EQ(occurrences(out, "level=ERROR msg=\"dienst bleibt abgestürzt, keine neustarts mehr\" "
                             "unit=pvestatd.service neustarts=3 grenze=3\n"), 1);
  EXPECT_THAT(out, HasSubstr("level=DEBUG msg=\"dienst weiterhin abgestürzt, bereits gemeldet\" "
                             "unit=pvestatd.service neustarts=3\n"));
  EXPECT_EQ(unit()["restarts"], 3);
  // Exactly one mail is sent at the give-up, and no second one follows.
  EXPECT_THAT(smtp.Data(1), HasSubstr("bereits 3-mal neu gestartet. Damit ist die eingestellte Grenze (3)\r\n"));
  EXPECT_EQ(smtp.Data(2), "");

  // Up again for a day: the count starts afresh.
  setUnit({{"active_state", "active"}, {"active_enter_timestamp", std::time(nullptr) - 24 * 3600}});
  ASSERT_TRUE(waitFor(second, "msg=\"dienst wieder stabil, zähler zurückgesetzt\"")) << second.Out();
  EXPECT_THAT(second.Out(), HasSubstr("unit=pvestatd.service laufzeit=24h0m0s vorher=3\n"));
  EXPECT_EQ(second.Stop(), 0);
  // Stability resets the count and clears notified.
  EXPECT_THAT(ReadFile(servicesPath()), HasSubstr("{\"restarts\":0,\"notified\":false}"));
  EXPECT_EQ(second.Err(), "");
}

TEST_F(ServicesEndToEnd, ModeReportRestartsNothingAndAnUnknownUnitIsNamedInEveryPass) {
  setUnit({{"crash", true}});
  Process k = start(servicesConfig("  mode: report\n  units: [pvestatd.service, nosuch.service]\n"));
  // The test waits for the second error about the unknown unit, which shows it is named again in
  // each pass.
  ASSERT_TRUE(waitFor(k, "fehler=\"systemd kennt die unit nicht\"", 2)) << k.Out() << k.Err();
  EXPECT_EQ(k.Stop(), 0);
  // Report mode only logs that it would restart, and the count stays at 0 over at least two
  // passes.
  EXPECT_GE(occurrences(k.Out(), "level=INFO msg=\"dienst ist abgestürzt, würde neu gestartet\" "
                                 "unit=pvestatd.service \"bisherige neustarts\"=0\n"), 2);
  EXPECT_THAT(k.Out(), HasSubstr("level=ERROR msg=\"dienst nicht geprüft\" unit=nosuch.service "
                                 "fehler=\"systemd kennt die unit nicht\"\n"));
  EXPECT_EQ(unit()["restarts"], 0);
  // With nothing restarted, no state file is written.
  EXPECT_FALSE(std::filesystem::exists(servicesPath()));
}

TEST_F(ServicesEndToEnd, SIGTERMDuringAHangingSystemctlEndsAtOnceAndLeavesNoChild) {
  // A name of its own, so that no other test's systemctl is taken for this one's.
  const std::string hanging = "hang-" + std::to_string(::getpid()) + ".service";
  // This matches the command line of the systemctl child, "show" and the unit, each followed by a
  // NUL.
  const std::string command = std::string("show") + '\0' + hanging + '\0';
  // pvesim makes systemctl for this unit hang for 60 seconds.
  setUnit({{"hang_ms", 60000}}, hanging);
  Process k = start(servicesConfig("  mode: enforce\n  units: [" + hanging + "]\n"));
  // The test waits until pvesim sees one hanging call, so the child is running by then.
  ASSERT_TRUE(WaitUntil([&] { return unit(hanging)["hanging"] == 1; }, std::chrono::seconds(10))) << k.Out() << k.Err();
  ASSERT_TRUE(running(command));
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(k.Stop(std::chrono::seconds(10)), 0);
  // The stop must end well within the 60-second hang.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
  // No systemctl child may be left running.
  EXPECT_FALSE(running(command));
  EXPECT_TRUE(WaitUntil([&] { return unit(hanging)["hanging"] == 0; }, std::chrono::seconds(5)));
}

TEST_F(ServicesEndToEnd, BadSectionsStopTheStart) {
  struct Case {
    std::string services, want;
  };
  // "-H" is rejected as a unit name, and a mail section inside services is refused.
  const Case cases[] = {
      {"  mode: enforce\n  units: [\"-H\"]\n", "services: units enthält einen ungültigen eintrag \\\"-H\\\""},
      {"  mode: enforce\n  mail: {to: a@b.example}\n", "services.mail gibt es nicht mehr"},
  };
  for (const auto& c : cases) {
    auto r = RunProcess({.argv = {KorvaneBinary(), "-config", servicesConfig(c.services)}, .env = env()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The quotes around -H are escaped because the error text is quoted inside the log line.
    EXPECT_THAT(r.err, HasSubstr(" ERROR dienst beendet fehler=\"" + c.want));
  }
  // A state file whose units field is an array also stops the start with status 1.
  dir_.Write("state/services.json", "{\"units\":[]}");
  auto broken = RunProcess({.argv = {KorvaneBinary(), "-config", servicesConfig("  mode: report\n")}, .env = env()});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, HasSubstr("fehler=\"zählerstand auswerten: units ist kein json-objekt\""));
}

}  // namespace
}  // namespace korvane::testing
