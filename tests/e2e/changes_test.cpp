// The change journal end to end, in both modes: a sweep's writes are listed
// by -changes and taken back by -revert, down to the bytes of each guest's
// configuration, while a value changed by hand since stays.
#include <string>

#include "e2e/fixture.h"

namespace korvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each TEST_P runs twice, once per mode given by the parameter ("api" or "local"). Every run uses
// the same configuration file, which points the binary at the simulator and at a state directory
// under the test's directory.
class ChangesEndToEnd : public EndToEnd, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // only_own_node is false, so a sweep covers guests on every node. The default mbps_rd and the
    // enforced discard and guest_agent rules give the sweep fields to write and the journal
    // entries to list.
    config_ = dir_.Write("changes.yaml", "mode: " + GetParam() + "\nonly_own_node: false\nstate_file: " +
                                             statePath() + "\napi:\n  url: " + sim_.URL() +
                                             "\n  token_id: root@pam!korvane\n"
                                             "defaults: {mbps_rd: 300}\n"
                                             "rules:\n  discard: enforce\n  guest_agent: enforce\n");
  }

  // The journal sits next to the state file. At its limit it is moved aside to changes.jsonl.1, as
  // TheJournalRotatesAtItsLimit checks.
  std::filesystem::path journal() const { return dir_ / "state" / "changes.jsonl"; }

  ProcessResult korvane(std::vector<std::string> args) const {
    // The binary and -config are put in front, so each call names only its action flags. args is
    // taken by value, so the insert changes the caller's copy, not the caller's vector.
    args.insert(args.begin(), {KorvaneBinary(), "-config", config_});
    return RunProcess({.argv = args, .env = env()});
  }

  // The guest as pvesim holds it: its whole configuration and its digest.
  std::string held(int vmid) const {
    // The simulator's whole state is fetched on every call. Appending the digest makes two
    // snapshots equal only if the configuration and its digest both match.
    const Json state = sim_.Ctl("GET", "/state");
    for (const auto& g : state["guests"]) {
      if (g["vmid"] == vmid) return g["config"].dump() + " digest=" + g["digest"].get<std::string>();
    }
    // A vmid the simulator does not hold gives an empty string, which differs from any real
    // snapshot.
    return "";
  }

  ProcessResult sweep() const {
    auto r = korvane({"-sweep"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r;
  }

  // Counts the PUTs the simulator received for guest 101's configuration. value(..., 0) gives 0
  // while no such PUT has arrived and the key is absent.
  int puts() const { return sim_.Ctl("GET", "/requests")["by_path"].value("PUT /nodes/pve1/qemu/101/config", 0); }

  std::string config_;
};

// The mode strings are substituted into "mode: " in SetUp, so each one must be a mode the binary
// accepts.
INSTANTIATE_TEST_SUITE_P(Modes, ChangesEndToEnd, ::testing::Values("api", "local"));

TEST_P(ChangesEndToEnd, ASweepIsListedAndTakenBackByteForByte) {
  const std::string before100 = held(100), before101 = held(101);
  const Json config101 = guest(101);
  sweep();
  const Json swept101 = guest(101);
  // Precondition: the sweep must have changed guest 101, otherwise restoring its snapshot below
  // would prove nothing.
  ASSERT_NE(held(101), before101);

  auto listed = korvane({"-changes"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // A field missing before the sweep is shown as "(fehlte)". The virtio0 line is built from the
  // configuration before and after the sweep, so it matches whatever the sweep wrote.
  EXPECT_THAT(listed.out, HasSubstr(" sweep: VM 101 (db01) auf pve1\n  agent: (fehlte) → 1\n  virtio0: " +
                                    config101["virtio0"].get<std::string>() + " → " +
                                    swept101["virtio0"].get<std::string>() + "\n"));
  // The template 9000 is swept and journaled like any other guest.
  EXPECT_THAT(listed.out, HasSubstr(" sweep: VM 9000 (tmpl) auf pve1\n"));
  EXPECT_EQ(listed.err, "");

  // JSON: the lines as stored, each one object.
  auto json = korvane({"-changes", "-format", "json", "-vmid", "101"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto lines = Lines(json.out);
  ASSERT_EQ(lines.size(), 1u);
  const Json entry = Json::parse(lines[0]);
  EXPECT_EQ(entry["by"], "sweep");
  EXPECT_EQ(entry["vmid"], 101);
  EXPECT_EQ(entry["kind"], "qemu");
  // A field that was absent before the write is stored with before set to null.
  EXPECT_EQ(entry["fields"]["agent"], Json({{"before", nullptr}, {"after", "1"}}));
  // io_limits is listed although the configuration enforces only discard and guest_agent.
  EXPECT_EQ(entry["rules"], Json({"io_limits", "discard", "guest_agent"}));
  EXPECT_THAT(ReadFile(journal()), HasSubstr(lines[0] + "\n"));

  auto reverted = korvane({"-revert", "-vmid", "101"});
  ASSERT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  // Reverting a field that was absent before removes it, shown as "(entfernt)".
  EXPECT_THAT(reverted.out, HasSubstr("VM 101 (db01) auf pve1\n  agent: 1 → (entfernt)\n"));
  EXPECT_EQ(held(101), before101);
  EXPECT_NE(held(100), before100);  // another guest keeps the sweep's changes

  // The revert is in the journal, and a second one takes nothing back again.
  EXPECT_THAT(korvane({"-changes", "-vmid", "101"}).out, HasSubstr(" revert: VM 101 (db01) auf pve1\n"));
  const int written = puts();
  auto again = korvane({"-revert", "-vmid", "101"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Nichts zurückzunehmen.\n");
  // An unchanged PUT count proves that the second revert wrote nothing, not merely that it printed
  // nothing.
  EXPECT_EQ(puts(), written);
}

TEST_P(ChangesEndToEnd, AValueChangedByHandIsKeptAndNamed) {
  const Json config101 = guest(101);
  sweep();
  // A hand change after the sweep to a field the sweep had written.
  sim_.Ctl("POST", "/guest", {{"vmid", 101}, {"set", {{"virtio0", "ceph-rbd:vm-101-disk-0,size=128G"}}}});

  auto dry = korvane({"-revert", "-vmid", "101", "-dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "VM 101 (db01) auf pve1\n  agent: 1 → (entfernt)\n  virtio0: seither geändert, bleibt\n"
            "  probelauf: nichts geschrieben\n");
  EXPECT_EQ(guest(101)["agent"], "1");

  auto reverted = korvane({"-revert", "-vmid", "101"});
  ASSERT_EQ(reverted.status, 0) << reverted.err;
  EXPECT_THAT(reverted.out, HasSubstr("  virtio0: seither geändert, bleibt\n"));
  // Expected result: the configuration before the sweep, except for virtio0, which keeps the hand
  // value instead of the sweep's value.
  Json expected = config101;
  expected["virtio0"] = "ceph-rbd:vm-101-disk-0,size=128G";
  EXPECT_EQ(guest(101), expected);
}

// A write between the revert's read and its write is found by the digest:
// the guest is left for a second run, which then takes the sweep back.
TEST_P(ChangesEndToEnd, ADigestRaceIsRefused) {
  const Json config101 = guest(101);
  sweep();
  // The next PUT for guest 101 is held for 1.5 s, once, which opens a window between the revert's
  // read and its write.
  sim_.Ctl("POST", "/faults",
           {{"method", "PUT"}, {"path", "/nodes/pve1/qemu/101/config"}, {"delay_ms", 1500}, {"count", 1}});
  const int written = puts();
  Process revert({.argv = {KorvaneBinary(), "-config", config_, "-revert", "-vmid", "101"},
                  .env = env(),
                  .streams = dir_ / "revert"});
  // Once the simulator counts the held PUT, the revert has already sent its digest.
  ASSERT_TRUE(WaitUntil([&] { return puts() > written; }));
  // This hand write lands inside the window and changes the configuration the held PUT was based
  // on.
  sim_.Ctl("POST", "/guest", {{"vmid", 101}, {"set", {{"tags", "hand"}}}});
  ASSERT_EQ(revert.Wait(std::chrono::seconds(60)), 1) << revert.Err();
  EXPECT_THAT(revert.Out(), HasSubstr("  nicht zurückgenommen: "));
  EXPECT_THAT(revert.Out(), HasSubstr("detected modified configuration"));
  EXPECT_EQ(guest(101)["agent"], "1");
  // A refused revert leaves no revert entry, so the sweep's entry stays eligible for the second
  // run.
  EXPECT_THAT(ReadFile(journal()), Not(HasSubstr("\"by\":\"revert\"")));

  auto second = korvane({"-revert", "-vmid", "101"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  Json expected = config101;
  // tags was never written by the sweep, so the second revert keeps the hand value while taking
  // back the sweep's fields.
  expected["tags"] = "hand";
  EXPECT_EQ(guest(101), expected);
}

TEST_P(ChangesEndToEnd, SincePicksOnlyRecentWrites) {
  const std::string before100 = held(100), before101 = held(101);
  sweep();
  // Guest 100's write two days back.
  std::string text = ReadFile(journal());
  const size_t line = text.find("\"vmid\":100,");
  ASSERT_NE(line, std::string::npos);
  // Start of guest 100's line: just after the previous newline, or 0 when it is the journal's
  // first line.
  const size_t start = text.rfind('\n', line) == std::string::npos ? 0 : text.rfind('\n', line) + 1;
  // Everything from the line's start up to the "by" key is replaced with an old time field. This
  // relies on time being the only field before "by".
  text.replace(start, text.find("\"by\"", start) - start, "{\"time\":\"2020-01-01T00:00:00.000Z\",");
  WriteFile(journal(), text);

  auto recent = korvane({"-changes", "-since", "24h"});
  ASSERT_EQ(recent.status, 0) << recent.err;
  EXPECT_THAT(recent.out, HasSubstr("VM 101 (db01)"));
  // The trailing space keeps a longer vmid beginning with 100 from matching.
  EXPECT_THAT(recent.out, Not(HasSubstr("VM 100 ")));
  // Without -since, the old entry is still listed, with its stored time in front of "sweep:".
  EXPECT_THAT(korvane({"-changes"}).out, HasSubstr("2020-01-01T00:00:00.000Z sweep: VM 100 (web01) auf pve1\n"));

  auto reverted = korvane({"-revert", "-since", "24h"});
  ASSERT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  EXPECT_EQ(held(101), before101);
  // -since also limits -revert: guest 100's older write stays.
  EXPECT_NE(held(100), before100);
}

TEST_P(ChangesEndToEnd, ATornLastLineIsSkippedWithOneWarning) {
  sweep();
  const std::string whole = ReadFile(journal());
  // Appends the journal's first 60 bytes with no newline, as a write cut off mid-line would leave
  // it.
  WriteFile(journal(), whole + whole.substr(0, 60));
  auto listed = korvane({"-changes", "-format", "json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The torn line is dropped from the output, and the intact lines are printed unchanged.
  EXPECT_EQ(listed.out, whole);
  EXPECT_EQ(occurrences(listed.err, "level=WARN msg=\"unlesbare zeile im journal übergangen\""), 1);
  EXPECT_EQ(Lines(listed.err).size(), 1u);

  // The next write starts a line of its own.
  sim_.Ctl("POST", "/guest", {{"vmid", 101}, {"delete", {"agent"}}});
  sweep();
  // The new entry reads back correctly only if it began on a line of its own rather than
  // continuing the torn line.
  EXPECT_THAT(korvane({"-changes", "-vmid", "101"}).out, HasSubstr("  agent: (fehlte) → 1\n"));
}

// At 64 MiB the journal moves aside whole and a new one begins.
TEST_P(ChangesEndToEnd, TheJournalRotatesAtItsLimit) {
  // 64 MiB is 67108864 bytes, already a multiple of 64, so the journal built below is exactly 64
  // MiB.
  const std::string full((size_t{64} << 20) / 64 * 64, 'x');
  std::string lines;
  // 1048576 lines of 63 x's plus a newline each. These are unreadable as JSON, but rotation moves
  // them without reading them.
  for (size_t at = 0; at < full.size(); at += 64) lines += full.substr(at, 63) + "\n";
  WriteFile(journal(), lines);
  sweep();
  // The old journal is moved aside whole: its bytes are unchanged in the .1 file.
  EXPECT_EQ(ReadFile(dir_ / "state" / "changes.jsonl.1"), lines);
  const std::string fresh = ReadFile(journal());
  EXPECT_TRUE(fresh.starts_with("{\"time\":"));
  // Every line of the new journal is a sweep entry, so none of the old lines were carried over.
  EXPECT_EQ(occurrences(fresh, "\"by\":\"sweep\""), occurrences(fresh, "\n"));
}

// Refused before anything is read: exit status 2 with the reason.
TEST(ChangesFlags, WhatCannotSelectWritesIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-revert"}, "-revert braucht -vmid oder -since\n"},
      {{"-revert", "-dry-run"}, "-revert braucht -vmid oder -since\n"},
      {{"-changes", "-vmid", "web01"}, "ungültige vmid \"web01\" für -vmid\n"},
      {{"-changes", "-vmid", "99"}, "ungültige vmid \"99\" für -vmid\n"},
      {{"-revert", "-since", "-1h"}, "ungültige dauer \"-1h\" für -since\n"},
      {{"-changes", "-since", "gestern"}, "ungültige dauer \"gestern\" für -since\n"},
      {{"-changes", "-format", "plugin"}, "-format plugin gibt es nur bei -check; -changes schreibt text oder json\n"},
  };
  // Each case runs with no -config and no environment, so the flags must be refused before
  // anything is loaded.
  for (const auto& c : cases) {
    std::vector<std::string> argv{KorvaneBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess({.argv = argv});
    // The expected message is streamed with the failure, so a failing case is named in the output.
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, c.message);
  }
}

}  // namespace
}  // namespace korvane::testing
