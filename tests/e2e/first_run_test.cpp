// A new administrator's first runs: what a slip of the keyboard must not do
// (a stray word, a misspelt key), a run that writes nothing, an own node the
// cluster does not know, and a second copy started beside a running service.
#include <csignal>
#include <string>

#include "e2e/fixture.h"

namespace korvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// FirstRun adds helpers that put extra arguments after the "-config" pair, which the fixture's
// start() cannot do.
class FirstRun : public EndToEnd {
 protected:
  // Runs korvane to completion with "-config <config>" in front of the given args, under the
  // fixture's environment; args is taken by value, so the prefix goes into the caller's copy only.
  ProcessResult korvane(const std::string& config, std::vector<std::string> args) const {
    args.insert(args.begin(), {KorvaneBinary(), "-config", config});
    return RunProcess({.argv = args, .env = env()});
  }
  // Same argument layout as korvane(), but returns a background Process whose streams go under
  // name in the test directory; each service started in one test needs its own name so their
  // outputs stay apart.
  Process service(const std::string& config, const std::string& name, std::vector<std::string> args = {}) const {
    args.insert(args.begin(), {KorvaneBinary(), "-config", config});
    return Process({.argv = args, .env = env(), .streams = dir_ / name});
  }
  // The line the service logs when it ends on an error; tests match it as a substring, so the
  // timestamp in front does not matter, and quotes inside error must be passed already escaped as
  // the log writes them.
  static std::string failure(const std::string& error) { return " ERROR dienst beendet fehler=\"" + error + "\"\n"; }
  // Nothing here clears the simulator's write log, so any write earlier in the same test makes
  // this false.
  bool nothingWritten() const { return sim_.Ctl("GET", "/writes").empty(); }
};

TEST_F(FirstRun, AStrayWordIsRefusedBeforeAnythingRuns) {
  const std::string config = writeConfig("");
  // Resets the simulator's request count so the final check sees only what these cases asked for.
  sim_.Ctl("DELETE", "/requests");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"check"}, "unerwartetes argument \"check\" (gemeint: -check?)"},
      {{"-sweep", "extra", "-check"}, "unerwartetes argument \"extra\""},
      {{"-check", "--", "sweep"}, "unerwartetes argument \"sweep\" (gemeint: -sweep?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = korvane(config, c.args);
    // Status 2 marks a usage error, apart from the 1 of a run that failed.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The message comes first, then the usage text; the third case shows that a word after "--" is
    // refused as well.
    EXPECT_THAT(r.err, StartsWith(c.message + "\nAufruf von korvane:\n"));
    EXPECT_THAT(r.err, HasSubstr("  -check\n"));
  }
  // A total of 0 shows that argument errors stop korvane before it sends any request to the
  // cluster.
  EXPECT_EQ(sim_.Ctl("GET", "/requests")["total"], 0);
}

TEST_F(FirstRun, AMisspeltKeyStopsEveryRunModeButAKeyOfANewerVersionIsOnlyNamed) {
  const std::string config = writeConfig("dryrun: true\n");
  const std::string refused = failure("konfiguration prüfen: unbekannter schlüssel dryrun (gemeint: dry_run?)");
  // An empty argument list starts the service mode.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-sweep"}, {"-check"}, {}}) {
    SCOPED_TRACE(args.empty() ? "service" : args[0]);
    auto r = korvane(config, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(refused));
  }
  EXPECT_TRUE(nothingWritten());

  // A key with no close match only warns and the sweep still succeeds; dry_run: true in the same
  // file keeps it from writing.
  auto sweep = korvane(writeConfig("dry_run: true\nzeitzone: Europe/Berlin\n"), {"-sweep"});
  EXPECT_EQ(sweep.status, 0) << sweep.err;
  EXPECT_THAT(sweep.out, HasSubstr(" level=WARN msg=\"unbekannter schlüssel wird ignoriert\" schlüssel=zeitzone\n"));
  EXPECT_TRUE(nothingWritten());
}

TEST_F(FirstRun, DryRunReportsWhatItWouldChangeAndWritesNothing) {
  const std::string config = writeConfig("");
  auto sweep = korvane(config, {"-sweep", "-dry-run"});
  EXPECT_EQ(sweep.status, 0) << sweep.err;
  const std::vector<std::string> lines = Lines(sweep.out);
  // The first line is the start line; probelauf=true marks the dry run, and a real sweep must not
  // carry it.
  EXPECT_THAT(lines[0], HasSubstr(" level=INFO msg=\"korvane gestartet\" version=0.8.0 build=67 probelauf=true"));
  EXPECT_THAT(sweep.out, HasSubstr("msg=\"würde ergänzt\" node=pve1 art=qemu vmid=100 "));
  EXPECT_THAT(sweep.out, Not(HasSubstr("msg=\"wird ergänzt\"")));
  EXPECT_TRUE(nothingWritten());

  // The service too: a new guest is looked at and left as it is.
  Process k = service(config, "service", {"-dry-run"});
  ASSERT_TRUE(waitFor(k, "msg=\"beobachtung gestartet\"")) << k.Out() << k.Err();
  // A clone ending in the service's start second would count as before it and never be looked at.
  nextSecond();
  // The clone's task endtime is the mark the service writes once it has handled that task.
  const Json task = clone(9000, 151, "pve2")["task"];
  // Once the mark is in the state file the task is handled, so its "würde ergänzt" line is in the
  // output before Stop.
  ASSERT_TRUE(waitForMark(task["endtime"].get<int64_t>())) << k.Out();
  EXPECT_EQ(k.Stop(), 0);
  EXPECT_THAT(k.Out(), HasSubstr("msg=\"korvane gestartet\" version=0.8.0 build=67 probelauf=true\n"));
  EXPECT_THAT(k.Out(), HasSubstr("msg=\"würde ergänzt\" node=pve2 art=qemu vmid=151 "));
  EXPECT_TRUE(nothingWritten());

  // Without the switch the same sweep writes.
  auto real = korvane(config, {"-sweep"});
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_THAT(real.out, Not(HasSubstr("probelauf")));
  EXPECT_FALSE(nothingWritten());
}

TEST_F(FirstRun, AnOwnNodeTheClusterDoesNotKnowIsRefusedAnUnreadableListOnlyWarned) {
  // The escaped backslashes reproduce the escaped quotes inside the log's fehler value.
  const std::string refused = failure(
      "der eigene node \\\"pve9\\\" ist nicht im cluster (nodes: pve1, pve2, pve3); node setzen oder "
      "only_own_node: false");
  // Both modes must refuse the unknown own node, in a sweep and in the service.
  for (const std::string mode : {"api", "local"}) {
    SCOPED_TRACE(mode);
    const std::string config = writeConfig("only_own_node: true\nnode: pve9\n", mode);
    auto sweep = korvane(config, {"-sweep"});
    EXPECT_EQ(sweep.status, 1);
    EXPECT_THAT(sweep.err, HasSubstr(refused));
    Process k = service(config, "service-" + mode);
    // The service ends by itself with status 1 before watching begins; the 30 s only bound the
    // wait.
    EXPECT_EQ(k.Wait(std::chrono::seconds(30)), 1);
    EXPECT_THAT(k.Err(), HasSubstr(refused));
    EXPECT_THAT(k.Out(), Not(HasSubstr("beobachtung gestartet")));
  }
  EXPECT_TRUE(nothingWritten());

  // The whole cluster is watched: no node is asked for.
  auto whole = korvane(writeConfig("node: pve9\n"), {"-sweep"});
  // Without only_own_node the unknown node name is accepted.
  EXPECT_EQ(whole.status, 0) << whole.err;

  // A 500 on GET /nodes makes the node list unreadable; the check then warns and goes on instead
  // of refusing.
  sim_.Ctl("POST", "/faults", {{"method", "GET"}, {"path", "/nodes"}, {"status", 500}, {"reason", "gesperrt"}});
  auto unread = korvane(writeConfig("only_own_node: true\nnode: pve1\n"), {"-sweep"});
  EXPECT_EQ(unread.status, 0) << unread.err;
  EXPECT_THAT(unread.out, HasSubstr(" level=WARN msg=\"node-liste nicht lesbar, node-namen ungeprüft\" fehler="));
  // Exactly one warning: the unreadable list is reported once and nothing else warns.
  EXPECT_EQ(occurrences(unread.out, "level=WARN"), 1);
  EXPECT_THAT(unread.out, HasSubstr("msg=\"durchlauf abgeschlossen\""));
}

TEST_F(FirstRun, AReportNodeTheClusterDoesNotKnowIsNamed) {
  const std::string config = writeConfig("node: pve1\nreport:\n  mode: report\n  node: pve9\n");
  const std::string missing = "report.node \"pve9\" ist nicht im cluster";
  Process k = service(config, "service");
  ASSERT_TRUE(waitFor(k, "msg=\"beobachtung gestartet\"")) << k.Out() << k.Err();
  EXPECT_EQ(k.Stop(), 0);
  // The service only warns; its log escapes the quotes, while -check prints the same text
  // unescaped as a note on stderr.
  EXPECT_THAT(k.Out(), HasSubstr(" level=WARN msg=\"report.node \\\"pve9\\\" ist nicht im cluster\"\n"));

  auto check = korvane(config, {"-check"});
  EXPECT_EQ(check.status, 0) << check.err;
  // MaskProse masks reasons and actions so the findings compare with kSmallFindings; the unknown
  // report node adds no finding.
  EXPECT_EQ(MaskProse(check.out), kSmallFindings);
  EXPECT_EQ(check.err, "Hinweis: " + missing + "\n");
}

TEST_F(FirstRun, ASecondRunIsRefusedWhileOneHoldsTheStateFileAndAKilledOneLeavesNoLock) {
  // Local mode with a state file; the lock beside that file is what a second run meets.
  const std::string config = writeConfig("node: pve1\n", "local");
  Process first = service(config, "first");
  ASSERT_TRUE(waitFor(first, "msg=\"beobachtung gestartet\"")) << first.Out() << first.Err();

  const std::string refused =
      failure("korvane läuft bereits (pid " + std::to_string(first.Pid()) + ", sperre " + statePath() + ".lock)");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-sweep"}, {}}) {
    SCOPED_TRACE(args.empty() ? "service" : args[0]);
    auto r = korvane(config, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(refused));
  }
  EXPECT_TRUE(nothingWritten());
  auto check = korvane(config, {"-check"});  // writes nothing: takes no lock
  EXPECT_EQ(check.status, 0) << check.err;

  // Killed while its pvesh hangs: the child that outlives it holds no lock.
  sim_.Ctl("POST", "/faults", {{"path", "/cluster/tasks"}, {"delay_ms", 5000}});
  // The first fault counting a hit shows the held request has begun, so the kill lands while the
  // child still waits.
  ASSERT_TRUE(WaitUntil([&] { return sim_.Ctl("GET", "/faults")[0]["hits"] != 0; }, std::chrono::seconds(10)));
  first.Signal(SIGKILL);
  // The test expects status 128 plus the signal number for a process killed by a signal.
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  // This sweep succeeds while the killed service's child may still wait on its held answer, so
  // that child holds no lock.
  auto after = korvane(config, {"-sweep"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.out, HasSubstr("msg=\"durchlauf abgeschlossen\""));
}

}  // namespace
}  // namespace korvane::testing
