/*
 * Tests decodeStrict, which decodes one YAML section into a services::Settings record, and hasKey,
 * which looks for a key among a node's children. The load helper prepends a defaults section and
 * uses a fixed environment, so each test supplies only the sections it checks. Decoding layers: a
 * second call on the same record overwrites only the keys that section gives, so decoding the
 * top-level section and then a node's section yields their merge. Errors carry German messages
 * whose line and column count from the decoded section, not from the file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "services/settings.h"

namespace korvane::config {
namespace {

// The services section: a record of the shape the resolvers decode into.
using services::Settings;

// The first callable returns the host name as a successful Result; the second maps any string
// argument to an empty string, so the outcome does not depend on the machine running the test.
Environment fixedEnv() {
  return Environment{[] { return base::Result<std::string>("testhost"); }, [](const std::string&) { return std::string(); }};
}

// Prepends a defaults section so the given text need hold only the sections under test. A failed
// load is recorded as a non-fatal failure and yields a default Config, so the test goes on and
// reports its own expectations.
Config load(const std::string& text) {
  auto cfg = LoadText("defaults:\n  iops: 1\n" + text, fixedEnv());
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return cfg ? std::move(*cfg) : Config{};
}

// pve2 gives only units, so its list replaces a and b while restart_limit keeps its default 3.
// pve3 gives only restart_limit 5, so the units stay the top-level ones. Mode comes from the top
// level in both, and stable_after, set nowhere, keeps 86400 seconds.
TEST(DecodeStrictTest, LayersSectionsKeyByKey) {
  Config cfg = load(R"(services:
  mode: enforce
  units: [a.service, b.service]
nodes:
  pve2:
    services:
      units:
        - c.service
  pve3:
    services:
      restart_limit: 5
)");
  struct Case {
    std::string node;
    std::vector<std::string> units;
    int64_t limit;
  };
  const Case cases[] = {
      {"pve2", {"c.service"}, 3},  // the node's list replaces the top-level list
      {"pve3", {"a.service", "b.service"}, 5},
  };
  for (const auto& c : cases) {
    Settings s;
    ASSERT_TRUE(decodeStrict(s, *cfg.Services));
    // Order matters: the node section is decoded second, so its keys overwrite the top-level ones.
    ASSERT_TRUE(decodeStrict(s, *cfg.Nodes.at(c.node).Services)) << c.node;
    EXPECT_EQ(s.Mode, mode::Mode::Enforce()) << c.node;
    EXPECT_EQ(s.Units, c.units) << c.node;
    EXPECT_EQ(s.RestartLimit, c.limit) << c.node;
    EXPECT_EQ(s.StableAfter, base::Seconds(86400)) << c.node;
  }
}

// "services:" with no value and "report: ~" give null sections, like a default-constructed
// YAML::Node. Decoding each of the three succeeds and leaves every field as it was: the preset
// limit 7, the default unit list and mode off.
TEST(DecodeStrictTest, EmptyAndAbsentSectionsChangeNothing) {
  Config cfg = load("services:\nreport: ~\n");
  // Both sections are dereferenced, so the loader keeps a section that is present but empty.
  const YAML::Node nodes[] = {*cfg.Services, *cfg.Report, YAML::Node()};
  for (const auto& node : nodes) {
    Settings s;
    s.RestartLimit = 7;
    auto status = decodeStrict(s, node);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(s.RestartLimit, 7);
    EXPECT_EQ(s.Units, std::vector<std::string>{"pvestatd.service"});
    EXPECT_EQ(s.Mode, mode::Mode::Off());
  }
}

TEST(DecodeStrictTest, ErrorsCountLinesFromTheSection) {
  // The sections stand deep in the file; positions start at the section.
  const std::string pad = "# eins\n# zwei\n# drei\n";
  struct Case {
    const char* name;
    std::string section;
    std::string want;
  };
  const Case cases[] = {
      {"unknown key", "services:\n  mode: report\n  mail:\n    to: a@b\n",
       "zeile 2, spalte 1: unbekannter schlüssel \"mail\", erlaubt sind mode, units, restart_limit, stable_after"},
      {"wrong type", "services:\n  units: a.service\n",
       "zeile 1, spalte 8: erwartet eine liste, gefunden den wert \"a.service\""},
      {"bad mode", "services:\n  restart_limit: 2\n  mode: Enforce\n",
       "unbekannter modus \"Enforce\", erlaubt sind off, report und enforce"},
      {"duration without unit", "services:\n  stable_after: 30\n",
       "zeile 1, spalte 15: \"30\" ist keine zeitspanne, erwartet etwa \"30s\""},
      {"not a mapping", "services: enforce\n",
       "zeile 1, spalte 1: erwartet eine abbildung, gefunden den wert \"enforce\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Load refuses these sections; the decoding alone is looked at here.
    auto document = decode::Parse(pad + c.section);
    ASSERT_TRUE(document) << document.error().Message();
    Settings s;
    auto status = decodeStrict(s, (*document)["services"]);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.want);
  }
}

// The services units alias the anchored top-level list. The quoted "y: z" stays one string, and
// the quoted "report" still decodes as a mode.
TEST(DecodeStrictTest, AliasesAndQuotingSurviveTheRoundTrip) {
  Config cfg = load(R"(units: &units [x.service, "y: z"]
services:
  mode: "report"
  units: *units
)");
  Settings s;
  auto status = decodeStrict(s, *cfg.Services);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(s.Mode, mode::Mode::Report());
  EXPECT_EQ(s.Units, (std::vector<std::string>{"x.service", "y: z"}));
}

// On a mapping only the keys count, matched case-sensitively; a key with a null value still
// counts. On a sequence the first, third and later odd-placed children count, so [mail, x] matches
// and [x, mail] does not. A scalar, null or default-constructed node never matches.
TEST(HasKeyTest, Table) {
  struct Case {
    const char* yaml;
    bool want;
  };
  const Case cases[] = {
      {"{mode: off, mail: {to: a}}", true},
      {"{mode: off, mail: }", true},
      {"{mode: off, units: [mail]}", false},  // values do not count
      {"{mode: off, Mail: x}", false},
      {"{mode: mail}", false},
      {"mail", false},
      {"[mail, x]", true},  // children two at a time: first, third, ...
      {"[x, mail]", false},
      {"~", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasKey(YAML::Load(c.yaml), "mail"), c.want) << c.yaml;
  }
  EXPECT_FALSE(hasKey(YAML::Node(), "mail"));
}

}  // namespace
}  // namespace korvane::config
