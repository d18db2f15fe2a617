// The whole output of -check with a finding of every kind: the one place
// where the reason and action texts of the checks are compared word for word.
#include "e2e/fixture.h"

namespace korvane::testing {
namespace {

// A pool as the pool list and the pool's state show it.
Json Pool(const std::string& name, const std::string& state, const Json& vdevs) {
  return {{"name", name}, {"health", state}, {"size", 1000}, {"alloc", 400}, {"free", 600}, {"frag", 3},
          {"dedup", 1},
          {"detail",
           {{"name", name}, {"state", state}, {"errors", "No known data errors"}, {"scan", "none requested"},
            {"leaf", 0},
            {"children",
             {{{"name", name}, {"state", state}, {"read", 0}, {"write", 0}, {"cksum", 0}, {"msg", ""}, {"leaf", 0},
               {"children", vdevs}}}}}}};
}

Json Disk(const std::string& name, const std::string& state, double read, double cksum) {
  return {{"name", name}, {"state", state}, {"read", read}, {"write", 0}, {"cksum", cksum}, {"msg", ""}, {"leaf", 1}};
}

TEST_F(EndToEnd, CheckOutputWithAFindingOfEveryKind) {
  // On top of the small cluster's findings: bandwidth limits for clones only,
  // a second pool on pve1 with error counters and a single disk, and pve1's
  // memory promised to its running guest in full.
  sim_.Ctl("POST", "/cluster",
           {{"options", {{"bwlimit", "clone=51200"}}},
            {"nodes", Json::array({Json{{"name", "pve1"}, {"maxmem", 2147483648}}})},
            {"zfs",
             {{"pve1",
               Json::array({Pool("rpool", "DEGRADED",
                                 Json::array({Json{{"name", "mirror-0"}, {"state", "DEGRADED"}, {"read", 0},
                                                   {"write", 0}, {"cksum", 0}, {"msg", ""}, {"leaf", 0},
                                                   {"children", Json::array({Disk("/dev/sda3", "ONLINE", 0, 0),
                                                                             Disk("/dev/sdb3", "FAULTED", 1, 3)})}}})),
                            Pool("tank", "ONLINE", Json::array({Disk("/dev/sdc", "ONLINE", 0, 2)}))})}}}});
  sim_.Ctl("POST", "/guest", {{"vmid", 100}, {"maxmem", 2147483648}});
  const std::string config = writeConfig("node: pve1\nadvice:\n  backup_coverage: {ignore: [999]}\n");

  auto r = RunProcess({.argv = {KorvaneBinary(), "-config", config, "-check"}, .env = env()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, ReadFile(SourceDir() / "tests" / "e2e" / "expected" / "check_output.txt"));
}

// A guest's name is whatever its owner typed: line ends that forge a finding
// line, escape sequences that set the terminal's title and clear the screen,
// a NUL, a C1 control. -check prints it only with each of them replaced.
TEST_F(EndToEnd, CheckOutputShowsAHostileGuestNameOnlyMadeSafe) {
  const std::string hostile =
      std::string("db01\r\n  - VM 666 (gefälscht)\x1b]0;titel\x07\x1b[2J") + '\0' + "\u0085";
  const std::string f = "\uFFFD";
  const std::string safe = "db01" + f + f + "  - VM 666 (gefälscht)" + f + "]0;titel" + f + f + "[2J" + f + f;
  sim_.Ctl("POST", "/guest", {{"vmid", 101}, {"set", {{"name", hostile}}}});
  std::string want = kSmallFindings;
  const std::string plain = "VM 101 (db01)";
  want.replace(want.find(plain), plain.size(), "VM 101 (" + safe + ")");
  for (const std::string mode : {"api", "local"}) {
    SCOPED_TRACE(mode);
    auto r = RunProcess({.argv = {KorvaneBinary(), "-config", writeConfig("node: pve1\n", mode), "-check"},
                         .env = env()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(MaskProse(r.out), want);
  }
}

}  // namespace
}  // namespace korvane::testing
