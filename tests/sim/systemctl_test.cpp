// The systemctl front: show and restart of the simulated units with
// systemctl's output, messages and exit statuses; units that crash again
// after a restart; answers held long enough to kill the front meanwhile.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/sim_server.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

// The arguments show() appends after the unit name: unix timestamps and three properties.
const std::vector<std::string> kShowArgs = {"--timestamp=unix", "-p", "LoadState", "-p", "ActiveState",
                                            "-p", "ActiveEnterTimestamp"};

class SystemctlFront : public ::testing::Test {
protected:
  // Sets the fixture's URL and removes PVESIM_TOKEN. The returned command can also be started as a
  // background Process.
  Command command(std::vector<std::string> args) const {
    args.insert(args.begin(), SystemctlBinary());
    return {.argv = args, .env = {"PVESIM_URL=" + sim.URL()}, .unsetEnv = {"PVESIM_TOKEN"}};
  }
  ProcessResult systemctl(std::vector<std::string> args) const { return RunProcess(command(std::move(args))); }
  // The call the service monitor makes, the unit's name second.
  ProcessResult show(const std::string& unit) const {
    // The output lists the properties in systemd's order, not in the order they were asked for.
    std::vector<std::string> args = {"show", unit};
    args.insert(args.end(), kShowArgs.begin(), kShowArgs.end());
    return systemctl(args);
  }
  // The control API's view of a unit, including its restarts and hanging counters.
  Json unit(const std::string& name) const { return sim.Ctl("GET", "/units/" + name); }

  SimServer sim;  // pvestatd.service, loaded and active since 1700000000
};

struct ShowCase {
  const char* name;
  Json change;  // posted to the unit first; null: none
  const char* unit;
  const char* out;
};

TEST_F(SystemctlFront, ShowPrintsTheAskedPropertiesInSystemdsOrder) {
  // The cases run in order on one server, so each change stays in place for the cases after it.
  const ShowCase cases[] = {
      {"active", Json(), "pvestatd.service",
       "LoadState=loaded\nActiveState=active\nActiveEnterTimestamp=@1700000000\n"},
      // Up for exactly an hour: the timestamp is taken as given.
      {"active since a given time", {{"active_state", "active"}, {"active_enter_timestamp", 1726563600}},
       "pveproxy.service", "LoadState=loaded\nActiveState=active\nActiveEnterTimestamp=@1726563600\n"},
      {"failed", {{"crash", true}}, "pvestatd.service", "LoadState=loaded\nActiveState=failed\nActiveEnterTimestamp=\n"},
      {"inactive", {{"active_state", "inactive"}}, "pvedaemon.service",
       "LoadState=loaded\nActiveState=inactive\nActiveEnterTimestamp=\n"},
      {"masked", {{"load_state", "masked"}, {"active_state", "inactive"}}, "corosync.service",
       "LoadState=masked\nActiveState=inactive\nActiveEnterTimestamp=\n"},
      {"not found", Json(), "nope.service", "LoadState=not-found\nActiveState=inactive\nActiveEnterTimestamp=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A POST to the unit changes its state before show runs.
    if (!c.change.is_null()) sim.Ctl("POST", std::string("/units/") + c.unit, c.change);
    auto r = show(c.unit);
    EXPECT_EQ(r.status, 0);
    // A unit that is not active prints an empty ActiveEnterTimestamp. An unknown unit still exits
    // with 0 and shows not-found.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(SystemctlFront, ShowTakesTheOptionsInAnyOrderAndListsOfProperties) {
  // Every ordering of the options must print the same text as show() does.
  const std::string expected = "LoadState=loaded\nActiveState=active\nActiveEnterTimestamp=@1700000000\n";
  // Covers options before the verb, a comma-joined -p list, --timestamp with a separate value, an
  // attached -pLoadState, --property=X, and -- before the unit.
  const std::vector<std::string> calls[] = {
      {"-p", "ActiveEnterTimestamp", "--timestamp=unix", "show", "-p", "ActiveState", "pvestatd.service", "-p",
       "LoadState"},
      {"show", "-p", "ActiveEnterTimestamp,LoadState,ActiveState", "pvestatd.service", "--timestamp", "unix"},
      {"show", "--property=ActiveState", "-pLoadState", "--timestamp=unix", "--property", "ActiveEnterTimestamp",
       "--", "pvestatd.service"},
  };
  for (const auto& args : calls) {
    auto r = systemctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected) << args[0] << " " << args[1];
  }
}

struct RestartCase {
  const char* name;
  const char* unit;
  Json change;
  int status;
  const char* err;
  const char* stateAfter;
  int restartsAfter;
};

TEST_F(SystemctlFront, RestartAnswersAsSystemdDoes) {
  // pvedaemon now fails every restart with exit-code, and corosync is masked.
  sim.Ctl("POST", "/units/pvedaemon.service", {{"crash", true}, {"restart_error", "exit-code"}});
  sim.Ctl("POST", "/units/corosync.service", {{"load_state", "masked"}, {"active_state", "inactive"}});
  // A crashed pvestatd comes back with one restart, and a failed restart still counts one. The
  // masked unit exits with 1 and the unknown unit with 5, and neither counts a restart.
  const RestartCase cases[] = {
      {"crashed unit comes back", "pvestatd.service", {{"crash", true}}, 0, "", "active", 1},
      {"restart fails", "pvedaemon.service", Json(), 1,
       "Job for pvedaemon.service failed because the control process exited with error code.\n"
       "See \"systemctl status pvedaemon.service\" and \"journalctl -xeu pvedaemon.service\" for details.\n",
       "failed", 1},
      {"masked", "corosync.service", Json(), 1, "Failed to restart corosync.service: Unit corosync.service is masked.\n",
       "inactive", 0},
      {"not found", "nope.service", Json(), 5, "Failed to restart nope.service: Unit nope.service not found.\n",
       "inactive", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.change.is_null()) sim.Ctl("POST", std::string("/units/") + c.unit, c.change);
    // Taken before the restart, then floored to whole seconds, because the unit stores its active
    // time in seconds.
    const auto before = std::chrono::system_clock::now();
    auto r = systemctl({"restart", c.unit});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    Json u = unit(c.unit);
    EXPECT_EQ(u["active_state"], c.stateAfter);
    EXPECT_EQ(u["restarts"], c.restartsAfter);
    if (c.status == 0) {
      // active_enter_timestamp holds Unix seconds.
      auto since = std::chrono::system_clock::time_point(std::chrono::seconds(u["active_enter_timestamp"].get<int64_t>()));
      EXPECT_GE(since, std::chrono::floor<std::chrono::seconds>(before));
    }
  }
  // The failed unit shows as failed; its next attempt counts again.
  EXPECT_EQ(show("pvedaemon.service").out, "LoadState=loaded\nActiveState=failed\nActiveEnterTimestamp=\n");
  // Another failed attempt also exits with 1 and raises restarts from 1 to 2.
  EXPECT_EQ(systemctl({"restart", "pvedaemon.service"}).status, 1);
  EXPECT_EQ(unit("pvedaemon.service")["restarts"], 2);
  // The control endpoint's restart counts in the same place.
  sim.Ctl("POST", "/units/pvestatd.service/restart");
  // pvestatd had 1 from the front's restart, so the control restart makes 2.
  EXPECT_EQ(unit("pvestatd.service")["restarts"], 2);
}

struct UsageCase {
  std::vector<std::string> args;
  const char* err;  // empty: any message
};

TEST_F(SystemctlFront, OtherCallsAreUsageErrors) {
  // Each call must exit with 1 and print nothing on standard output.
  const UsageCase cases[] = {
      {{}, ""},
      {{"status", "pvestatd.service"}, "Unknown command verb 'status'.\n"},
      {{"restart"}, "Too few arguments.\n"},
      {{"show"}, ""},
      {{"restart", "pvestatd.service", "pveproxy.service"}, ""},
      {{"restart", "--force", "pvestatd.service"}, "systemctl: unrecognized option '--force'\n"},
      {{"restart", "-x", "pvestatd.service"}, "systemctl: invalid option -- 'x'\n"},
      // A name that starts with a dash is an option, as for systemctl.
      {{"restart", "-pvestatd.service"}, ""},
      {{"show", "pvestatd.service", "-p"}, ""},
      {{"show", "pvestatd.service", "--timestamp=epoch"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = systemctl(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    // An empty expected message means any non-empty message is accepted.
    if (*c.err) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // None of the refused calls restarted pvestatd.
  EXPECT_EQ(unit("pvestatd.service")["restarts"], 0);
}

TEST_F(SystemctlFront, NoSimulatorIsAFailure) {
  // The URL is saved before stopping, so the front is pointed where nothing listens.
  std::string url = sim.URL();
  sim.Stop();
  auto r = RunProcess({.argv = {SystemctlBinary(), "restart", "pvestatd.service"}, .env = {"PVESIM_URL=" + url}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message starts with the prefix systemctl prints when it cannot reach its bus.
  EXPECT_TRUE(r.err.starts_with("Failed to connect to bus: ")) << r.err;
  auto unset = RunProcess({.argv = {SystemctlBinary(), "show", "pvestatd.service"}, .unsetEnv = {"PVESIM_URL"}});
  // Without PVESIM_URL, show also fails with 1.
  EXPECT_EQ(unset.status, 1);
}

TEST_F(SystemctlFront, UnitCrashesAgainAfterEachRestart) {
  // With crash_after_s 0, the unit fails again as soon as it restarts, yet the restart itself
  // exits with 0.
  sim.Ctl("POST", "/units/pvestatd.service", {{"crash", true}, {"crash_after_s", 0}});
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(systemctl({"restart", "pvestatd.service"}).status, 0);
    EXPECT_EQ(show("pvestatd.service").out, "LoadState=loaded\nActiveState=failed\nActiveEnterTimestamp=\n");
    // restarts counts every round: 1, then 2.
    EXPECT_EQ(unit("pvestatd.service")["restarts"], round);
  }

  // Some time later: up at first, failed once the time has passed.
  sim.Ctl("POST", "/units/pvestatd.service", {{"crash_after_s", 0.5}});
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_EQ(systemctl({"restart", "pvestatd.service"}).status, 0);
  auto failed = [&] { return unit("pvestatd.service")["active_state"] == "failed"; };
  // A look taken before the time was up (it cannot have crashed then).
  bool failedEarly = failed();
  // The early look is only judged if it was taken within 500 ms, so a slow machine cannot make
  // this check fail.
  if (std::chrono::steady_clock::now() - restarted < 500ms) {
    EXPECT_FALSE(failedEarly);
  }
  // Polls for up to 10 s.
  EXPECT_TRUE(WaitUntil(failed, 10s));
  // The unit must not have failed before its 0.5 s were up.
  EXPECT_GE(std::chrono::steady_clock::now() - restarted, 500ms);

  // null clears: the next restart lasts.
  sim.Ctl("POST", "/units/pvestatd.service", {{"crash_after_s", nullptr}});
  ASSERT_EQ(systemctl({"restart", "pvestatd.service"}).status, 0);
  EXPECT_EQ(unit("pvestatd.service")["active_state"], "active");
  // A null value is stored as null, not as 0.
  EXPECT_TRUE(unit("pvestatd.service")["crash_after_s"].is_null());
}

TEST_F(SystemctlFront, HeldAnswerComesLateOrNotAtAllWhenTheFrontIsKilled) {
  // With hang_ms 400, the answer to the restart is held for 400 ms before it is sent.
  sim.Ctl("POST", "/units/pvestatd.service", {{"crash", true}, {"hang_ms", 400}});
  const auto start = std::chrono::steady_clock::now();
  auto r = systemctl({"restart", "pvestatd.service"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The front waits out the held answer and then reports success.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(unit("pvestatd.service")["active_state"], "active");

  // A ten-minute hold, far longer than the test, so the front is still waiting when it is killed.
  sim.Ctl("POST", "/units/pvestatd.service", {{"hang_ms", 600000}});
  const std::vector<std::string> calls[] = {{"restart", "pvestatd.service"},
                                            {"show", "pvestatd.service", "--timestamp=unix"}};
  for (const auto& args : calls) {
    SCOPED_TRACE(args[0]);
    // Starts the front in the background instead of waiting for it.
    Process front(command(args));
    // hanging becomes 1 once the simulator holds the answer, so the signal only comes while the
    // front is waiting.
    ASSERT_TRUE(WaitUntil([&] { return unit("pvestatd.service")["hanging"] == 1; }, 30s));
    front.Signal(SIGTERM);
    // The front dies of the signal: 128 + 15 = 143.
    EXPECT_EQ(front.Wait(10s), 128 + SIGTERM);
    EXPECT_EQ(front.Out(), "");
    // The simulator lets go of the answer once the front is gone.
    EXPECT_TRUE(WaitUntil([&] { return unit("pvestatd.service")["hanging"] == 0; }, 10s));
  }
  // The restart took effect when it was asked for, as a queued systemd job does.
  EXPECT_EQ(unit("pvestatd.service")["restarts"], 2);
}

TEST(SystemctlUnits, ScenarioWithoutUnitsHasTheStatusDaemonAndResetRestoresUnits) {
  TempDir dir;
  SimServer::Options o;
  // A scenario with a single node and no units.
  o.scenario = dir.Write("s.json", R"({"nodes":[{"name":"pve1"}]})");
  SimServer sim(o);
  // Taken at each load: a day before then.
  auto withoutTime = [](Json list) {
    // Drops the time, so lists from two loads compare equal.
    for (auto& u : list) u.erase("active_enter_timestamp");
    return list;
  };
  Json units = sim.Ctl("GET", "/units");
  // Without units in the scenario, only pvestatd.service exists.
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0]["name"], "pvestatd.service");
  EXPECT_EQ(units[0]["load_state"], "loaded");
  EXPECT_EQ(units[0]["active_state"], "active");

  // Crash, delay and hang settings, a restart and a new unit follow; the reset must undo all of
  // them.
  sim.Ctl("POST", "/units/pvestatd.service", {{"crash", true}, {"crash_after_s", 5}, {"hang_ms", 100}});
  sim.Ctl("POST", "/units/pvestatd.service/restart");
  sim.Ctl("POST", "/units/extra.service", {{"active_state", "failed"}});
  // After the reset, the unit list matches the first list in every field but the time, and
  // extra.service is gone.
  sim.Ctl("POST", "/reset");
  EXPECT_EQ(withoutTime(sim.Ctl("GET", "/units")), withoutTime(units));

  // A negative hang_ms is refused with 400, and the crash in the same request is not applied
  // either.
  auto bad = sim.Control("POST", "/units/pvestatd.service", {{"crash", true}, {"hang_ms", -1}});
  EXPECT_EQ(bad.first, 400);
  EXPECT_EQ(sim.Ctl("GET", "/units/pvestatd.service")["active_state"], "active");
  // A non-numeric crash_after_s is refused, and no unit named new.service is created.
  EXPECT_EQ(sim.Control("POST", "/units/new.service", {{"crash_after_s", "soon"}}).first, 400);
  EXPECT_EQ(sim.Ctl("GET", "/units").size(), 1u);
}

}  // namespace
}  // namespace korvane::testing
