// A key a few keystrokes from a known one is a typo and stops the load with
// the key it was meant to be; a key far from every known one is a key of a
// newer version and only named (keys_test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "decode/suggest.h"

namespace korvane::config {
namespace {

TEST(SuggestTest, InsertDeleteReplaceAndSwapOfNeighboursCountOneEach) {
  struct Case {
    std::string a, b;
    size_t edits;
  } cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"dry_run", "dry_run", 0},
      {"dryrun", "dry_run", 1},                             // insert
      {"poll_intervall", "poll_interval", 1},               // delete
      {"notes", "nodes", 1},                                // replace
      {"insecure_skip_verfiy", "insecure_skip_verify", 1},  // swap of neighbours
      {"dyr_urn", "dry_run", 2},                            // two swaps
      {"ca", "abc", 3},                                     // no byte is edited twice: no swap, then insert
      {"abc", "xyz", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode::EditDistance(c.a, c.b), c.edits) << c.a << " / " << c.b;
    EXPECT_EQ(decode::EditDistance(c.b, c.a), c.edits) << c.b << " / " << c.a;
  }
}

TEST(SuggestTest, NearestIsTheClosestWithinTwoEditsAndTheFirstOfEquallyNearOnes) {
  const std::vector<std::string> known = {"mode", "node", "nodes", "dry_run"};
  struct Case {
    std::string word;
    std::optional<std::string> nearest;
  } cases[] = {
      {"dryrun", "dry_run"},
      {"noeds", "nodes"},  // one swap; "node" is two edits away
      {"ode", "mode"},     // one from mode and from node: the first
      {"dry_run_x", "dry_run"},
      {"dry_run_xy", std::nullopt},
      {"zukunft", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode::Nearest(c.word, known), c.nearest) << c.word;
  EXPECT_EQ(decode::Nearest("dryrun", {}), std::nullopt);
}

TEST(SuggestTest, ATypoStopsTheLoadWithTheKeyItWasMeantToBe) {
  const Environment env{[] { return base::Result<std::string>("pve1"); },
                        [](const std::string&) { return std::string(); }};
  const std::string valid = "defaults: {iops: 500}\n";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {valid + "dryrun: true\n", "dryrun (gemeint: dry_run?)"},
      {valid + "mode: api\napi: {url: https://pve1:8006, tokn_id: a@pve!b, token_secret: s}\n",
       "api.tokn_id (gemeint: api.token_id?)"},
      {valid + "nodes:\n  pve2:\n    pols: {fast: {iops: 5}}\n", "nodes.pve2.pols (gemeint: nodes.pve2.pools?)"},
      {valid + "rules:\n  startup: {mode: report, vm: {upp: 10s}}\n",
       "rules.startup.vm.upp (gemeint: rules.startup.vm.up?)"},
      // the first in the file, among keys of a newer version
      {"zukunft: 1\npoll_intervall: 5s\n" + valid + "dryrun: true\n",
       "poll_intervall (gemeint: poll_interval?)"},
      {valid + "nodes:\n  pve2:\n    default: {iops: 5}\n", "nodes.pve2.default (gemeint: nodes.pve2.defaults?)"},
      // before validation, which would only miss the defaults
      {"default: {iops: 500}\n", "default (gemeint: defaults?)"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(c.text, env);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().Message(), "konfiguration prüfen: unbekannter schlüssel " + c.message);
  }
  // A rule's own options stay refused with the rule's message.
  auto strict = LoadText(valid + "rules: {discard: {mode: enforce, pool: [a]}}\n", env);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(), "regel discard: unbekannte option \"pool\"");
}

}  // namespace
}  // namespace korvane::config
