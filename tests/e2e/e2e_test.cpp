// The program as an administrator runs it: the real binary against pvesim,
// checked by its output, its exit status, its state file and what the
// simulated cluster received.
#include "e2e/fixture.h"

namespace korvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(EndToEnd, ServiceHandlesClonesAfterItsStartWithTheTargetNodesRules) {
  const Json before = guest(9000);
  clone(9000, 150, "pve1");  // finished before the start: left alone
  Process k = start(writeConfig(""));
  ASSERT_TRUE(waitFor(k, "msg=\"beobachtung gestartet\"")) << k.Out() << k.Err();
  EXPECT_THAT(k.Out(), HasSubstr("msg=\"korvane gestartet\" version=0.8.0 build=67\n"));
  EXPECT_THAT(k.Out(), HasSubstr("modus=api umfang=\"ganzer cluster\" intervall=1s regeln="));

  nextSecond();
  const Json task = clone(9000, 151, "pve2")["task"];
  ASSERT_TRUE(waitForMark(task["endtime"].get<int64_t>())) << k.Out();
  EXPECT_EQ(k.Stop(), 0);
  EXPECT_EQ(k.Err(), "");

  // the new guest on pve2 got pve2's profile and discard; source and earlier clone did not change
  EXPECT_EQ(guest(151)["scsi0"], "local-lvm:base-9000-disk-0/vm-151-disk-0,discard=on,iops=500,size=8G");
  EXPECT_EQ(guest(9000), before);
  EXPECT_EQ(guest(150)["scsi0"], "local-lvm:base-9000-disk-0/vm-150-disk-0,size=8G");
  // guest_agent only reports here ("würde ergänzt"). That is why felder=1 counts just the scsi0
  // write.
  EXPECT_THAT(k.Out(), HasSubstr("msg=\"gast fertiggestellt, regeln werden geprüft\" node=pve2 art=qemu vmid=151 "
                                 "aufgabe=qmclone\n"));
  EXPECT_THAT(k.Out(), HasSubstr("msg=\"würde ergänzt\" node=pve2 art=qemu vmid=151 aufgabe=qmclone "
                                 "regel=guest_agent feld=agent wert=\"agent=1\" herkunft=\"\"\n"));
  // herkunft names the profile a value came from, in this case the node and storage pool.
  EXPECT_THAT(k.Out(), HasSubstr("regel=io_limits feld=scsi0 wert=\"iops=500\" herkunft=\"profil nodes.pve2.pools.local-lvm\"\n"));
  EXPECT_THAT(k.Out(), HasSubstr("msg=\"konfiguration ergänzt\" node=pve2 art=qemu vmid=151 aufgabe=qmclone felder=1\n"));
  // The clone that finished before the start never shows up in the log.
  EXPECT_THAT(k.Out(), Not(HasSubstr("vmid=150 ")));

  // the write carried the digest of the configuration it was based on
  const Json writes = sim_.Ctl("GET", "/writes");
  ASSERT_EQ(writes.size(), 1u);
  // The digest field lets the simulator refuse the write if the configuration changed after it was
  // read.
  EXPECT_TRUE(writes[0]["fields"].contains("digest"));
  EXPECT_EQ(writes[0]["status"], 200);
}

TEST_F(EndToEnd, FailedTaskHoldsTheMarkAndIsRetried) {
  // A (create of 160) fails to be written once; B (clone 161) ends after it and succeeds.
  sim_.Ctl("POST", "/faults", {{"method", "PUT"}, {"path", "/nodes/pve1/qemu/160/config"}, {"status", 500},
                                {"reason", "kaputt"}, {"count", 1}});
  const Json a = sim_.Ctl("POST", "/create", {{"type", "qemu"}, {"node", "pve1"}, {"vmid", 160},
                                              {"config", {{"scsi0", "local-lvm:vm-160-disk-0,size=4G"}}}})["task"];
  const Json b = clone(9000, 161, "pve1")["task"];
  // A mark 5 seconds before A's end puts both A and B after it, so the service must handle both
  // tasks.
  const int64_t mark = a["endtime"].get<int64_t>() - 5;
  // The listed vmids are the guests already known, so only 160 and 161 count as new.
  dir_.Write("state/state.json",
             R"({"known_vmids":[100,101,200,201,9000],"last_end_time":)" + std::to_string(mark) + "}");

  Process k = start(writeConfig(""));
  // B's end time becomes the mark only once A, which ended earlier, has also been handled.
  ASSERT_TRUE(waitForMark(b["endtime"].get<int64_t>())) << k.Out();
  EXPECT_EQ(k.Stop(), 0);
  const std::string out = k.Out();
  EXPECT_THAT(out, HasSubstr("msg=\"aufgabe nicht verarbeitet\" upid=" + a["upid"].get<std::string>() +
                             " fehler=\"konfiguration von qemu 160 schreiben: proxmox antwortete mit 500 kaputt"));
  // B is handled again while A holds the mark, then both are done
  const std::string handledB = "msg=\"gast fertiggestellt, regeln werden geprüft\" node=pve1 art=qemu vmid=161";
  // Different first and last positions mean B was handled at least twice. A's failure kept the
  // mark before A, so the next poll saw B again.
  EXPECT_NE(out.find(handledB), out.rfind(handledB));
  // The retry of A succeeds, and its write is logged.
  EXPECT_THAT(out, HasSubstr("vmid=160 aufgabe=qmcreate felder=1\n"));
  EXPECT_EQ(guest(160)["scsi0"], "local-lvm:vm-160-disk-0,discard=on,mbps_rd=300,mbps_wr=200,size=4G");
}

TEST_F(EndToEnd, LocalModeWatchesOnlyItsOwnNodeAndStopsARunningPvesh) {
  Process k = start(writeConfig("node: pve1\n", "local"));
  ASSERT_TRUE(waitFor(k, "msg=\"beobachtung gestartet\"")) << k.Err();
  EXPECT_THAT(k.Out(), HasSubstr("modus=local umfang=\"nur node pve1\""));
  nextSecond();
  clone(9000, 170, "pve2");  // lives on another node: not ours
  clone(9000, 171, "pve1");
  ASSERT_TRUE(waitFor(k, "msg=\"konfiguration ergänzt\" node=pve1 art=qemu vmid=171")) << k.Out() << k.Err();
  // The clone on pve2 is outside pve1's scope and stays untouched.
  EXPECT_EQ(guest(170)["scsi0"], "local-lvm:base-9000-disk-0/vm-170-disk-0,size=8G");

  // the next poll's pvesh hangs; SIGTERM kills it (the service ends well
  // before the held answer would come) and ends the service cleanly: a poll
  // cut short by the stop is no failure
  sim_.Ctl("POST", "/faults", {{"path", "/cluster/tasks"}, {"delay_ms", 8000}});
  // Waits until a poll is actually inside the hanging call before stopping the service.
  WaitUntil([&] { return sim_.Ctl("GET", "/faults")[0]["hits"] != 0; }, std::chrono::seconds(10));
  // The 5 s limit is shorter than the 8 s hold, so a 0 exit proves the running pvesh was ended
  // rather than waited for.
  EXPECT_EQ(k.Stop(std::chrono::seconds(5)), 0);
  EXPECT_EQ(k.Err(), "");
  EXPECT_THAT(k.Out(), Not(HasSubstr("durchlauf fehlgeschlagen")));
}

TEST_F(EndToEnd, SweepSummarisesAndFailsWhenAGuestFails) {
  // No count is given, so every read of guest 101's configuration fails with 500.
  sim_.Ctl("POST", "/faults", {{"method", "GET"}, {"path", "/nodes/pve1/qemu/101/config"}, {"status", 500},
                                {"reason", "gesperrt"}});
  auto r = RunProcess({.argv = {KorvaneBinary(), "-config", writeConfig(""), "-sweep", "-debug"}, .env = env()});
  // A single failed guest makes the whole sweep exit with 1, although other guests were adjusted.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("msg=\"durchlauf über alle vorhandenen gäste\" anzahl=5 \"im cluster\"=5 "
                               "\"nur eigener node\"=false regeln=\"io_limits=enforce discard=enforce ssd=off "
                               "iothread=off guest_agent=report startup=off net_rate=off\"\n"));
  EXPECT_THAT(r.out, HasSubstr("msg=\"durchlauf abgeschlossen\" geprüft=5 angepasst=2 fehlgeschlagen=1\n"));
  // -debug adds one line per rule that does not apply, with its reason.
  EXPECT_THAT(r.out, HasSubstr("level=DEBUG msg=\"regel greift nicht\" node=pve1 art=qemu vmid=100 name=web01 "
                               "regel=guest_agent feld=agent grund=\"bereits gesetzt: 1\"\n"));
  EXPECT_THAT(r.err, HasSubstr(" ERROR dienst beendet fehler=\"1 von 5 gästen konnten nicht angepasst werden\"\n"));
  EXPECT_EQ(guest(100)["scsi0"], "local-lvm:vm-100-disk-0,discard=on,iothread=1,mbps_rd=300,mbps_wr=200,size=32G");
  // The sweep neither reads nor writes the mark, so no state file is created.
  EXPECT_FALSE(std::filesystem::exists(statePath()));  // the sweep does not touch the mark
}

TEST_F(EndToEnd, UnknownKeysAreNamedAndTheRestOfTheFileCounts) {
  // Keys of a newer version, far from every known one: named, then ignored.
  const std::string config = writeConfig("telemetrie: true\nupdate_kanal: beta\n");
  auto sweep = RunProcess({.argv = {KorvaneBinary(), "-config", config, "-sweep"}, .env = env()});
  EXPECT_EQ(sweep.status, 0) << sweep.err;
  const std::vector<std::string> lines = Lines(sweep.out);
  // The startup line comes first, then one warning per unknown key in the file's order.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr(" level=INFO msg=\"korvane gestartet\" "));
  EXPECT_THAT(lines[1], HasSubstr(" level=WARN msg=\"unbekannter schlüssel wird ignoriert\" schlüssel=telemetrie"));
  EXPECT_THAT(lines[2], HasSubstr(" level=WARN msg=\"unbekannter schlüssel wird ignoriert\" schlüssel=update_kanal"));
  // The rest of the configuration still took effect: the sweep wrote guests.
  EXPECT_FALSE(sim_.Ctl("GET", "/writes").empty());

  // -check keeps standard output for its findings: the hints go first to standard error.
  auto check = RunProcess({.argv = {KorvaneBinary(), "-config", config, "-check"}, .env = env()});
  EXPECT_THAT(check.out, ::testing::StartsWith("4 Befund(e):\n"));
  // For -check the hints go to standard error only, so standard output holds nothing but findings.
  EXPECT_EQ(check.err, ("Hinweis: unbekannter schlüssel telemetrie wird ignoriert\n"
                        "Hinweis: unbekannter schlüssel update_kanal wird ignoriert\n"));
}

TEST_F(EndToEnd, CheckPrintsTheSameFindingsInBothModes) {
  for (const std::string mode : {"api", "local"}) {
    SCOPED_TRACE(mode);
    auto r = RunProcess({.argv = {KorvaneBinary(), "-config", writeConfig("node: pve1\n", mode), "-check"},
                         .env = env()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(MaskProse(r.out), kSmallFindings);
    EXPECT_EQ(r.err, "");
  }
  // Both -check runs together sent no write to the simulator.
  EXPECT_TRUE(sim_.Ctl("GET", "/writes").empty());  // checks change nothing
}

TEST_F(EndToEnd, CheckCountsAGuestOnlyADisabledJobCoversAsUnprotected) {
  // Proxmox VE's own list counts the disabled job as coverage: only 101 is on it.
  sim_.Ctl("POST", "/cluster",
           {{"not_backed_up", Json::array()},
            {"backup_jobs", Json::array({Json{{"id", "backup-nightly"}, {"all", 1}, {"exclude", "200,9000"}},
                                         Json{{"id", "backup-dns"}, {"vmid", "200,101"}, {"enabled", 0}},
                                         Json{{"id", "backup-tmpl"}, {"vmid", "9000"}}})},
            {"replication", Json::array()},
            {"zfs", Json::object()}});
  // memory_overcommit is off, so backup_coverage for 200 is the only finding left.
  const std::string config = writeConfig("node: pve1\nadvice:\n  memory_overcommit: off\n");
  auto r = RunProcess({.argv = {KorvaneBinary(), "-config", config, "-check"}, .env = env()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("1 Befund(e):\n\nbackup_coverage\n  - Container 200 (dns01) auf pve2\n\n"));
}

TEST_F(EndToEnd, CheckFailsWithoutFindingsWhenACheckCannotRun) {
  sim_.Ctl("POST", "/faults", {{"method", "GET"}, {"path", "/cluster/replication"}, {"status", 500},
                                {"reason", "zeitüberschreitung"}});
  for (const std::string mode : {"api", "local"}) {
    SCOPED_TRACE(mode);
    auto r = RunProcess({.argv = {KorvaneBinary(), "-config", writeConfig("node: pve1\n", mode), "-check"},
                         .env = env()});
    EXPECT_EQ(r.status, 1);
    // When one check cannot run, the findings of the checks that did run are not printed either.
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_THAT(lines[0], ::testing::StartsWith("nicht geprüft: prüfung replication_rate: replikationsaufträge abrufen: "));
    EXPECT_THAT(lines[0], HasSubstr("zeitüberschreitung"));
    // The last error line counts the checks that could not run out of the 6 checks.
    EXPECT_THAT(lines[1], HasSubstr(" ERROR dienst beendet fehler=\"1 von 6 prüfung(en) konnten nicht laufen\""));
  }
}

TEST_F(EndToEnd, CheckEndsAtOnceOnSIGTERMAndSaysWhatWasNotChecked) {
  // Every pool list hangs far longer than the test waits.
  sim_.Ctl("POST", "/faults", {{"path", "/nodes/pve1/disks/zfs"}, {"delay_ms", 20000}});
  Process k({.argv = {KorvaneBinary(), "-config", writeConfig("node: pve1\n", "local"), "-check"}, .env = env(),
             .streams = dir_ / "check"});
  ASSERT_TRUE(WaitUntil([&] { return sim_.Ctl("GET", "/faults")[0]["hits"] != 0; }, std::chrono::seconds(10)));
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(k.Stop(std::chrono::seconds(5)), 1);
  // The stop must also end within the limit by the clock, not just report status 1.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_EQ(k.Out(), "");
  EXPECT_THAT(k.Err(), HasSubstr("nicht geprüft: prüfung zfs_health: "));
  EXPECT_THAT(k.Err(), HasSubstr("nicht geprüft: prüfung zfs_redundancy: "));
  // How many of the 6 checks had finished before the signal depends on timing, so any single digit
  // is accepted.
  EXPECT_THAT(k.Err(), ::testing::MatchesRegex("(.|\n)* ERROR dienst beendet fehler=\"[0-9] von 6 prüfung\\(en\\) "
                                               "konnten nicht laufen\"\n"));
}

TEST_F(EndToEnd, CheckWithEveryCheckOffAsksNothing) {
  // Clears the simulator's request count, so the total checked below covers only this run.
  sim_.Ctl("DELETE", "/requests");
  const std::string config =
      writeConfig("advice:\n  backup_coverage: off\n  bandwidth_limits: off\n  replication_rate: off\n"
                  "  zfs_health: off\n  zfs_redundancy: off\n  memory_overcommit: {mode: off}\n");
  auto r = RunProcess({.argv = {KorvaneBinary(), "-config", config, "-check"}, .env = env()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Keine Befunde — alles Geprüfte sieht gut aus.\n");
  // With every check off, not a single request reaches the cluster.
  EXPECT_EQ(sim_.Ctl("GET", "/requests")["total"], 0);
}

TEST_F(EndToEnd, BadAdviceStopsBeforeAnythingRuns) {
  // The indented text puts pve3 under nodes, as the error's path nodes.pve3 shows. An advice check
  // accepts only off and report, never enforce.
  const std::string config = writeConfig("  pve3:\n    advice:\n      zfs_health: enforce\n");
  auto r = RunProcess({.argv = {KorvaneBinary(), "-config", config, "-check"}, .env = env()});
  EXPECT_EQ(r.status, 1);
  // The configuration is refused before any check runs, so nothing reaches standard output.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr(" ERROR dienst beendet fehler=\"nodes.pve3: prüfung zfs_health: empfehlungen ändern "
                               "nichts, erlaubt sind off und report\"\n"));
}

}  // namespace
}  // namespace korvane::testing
