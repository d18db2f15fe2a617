/*
 * Tests config::Load and LoadText: reading the YAML file, the defaults filled in, the order in
 * which validation reports its first error, where secrets come from, and the per-node accessors
 * that layer a node's section over the top level. Each test writes its text into a temporary
 * directory through the fixture. It loads with an Environment whose host name is testhost and
 * whose variables come from a map, so the real environment and host name play no part. Errors are
 * compared as whole messages, which pins their wording and which check fires first.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/quote.h"
#include "support/temp_dir.h"

namespace korvane::config {
namespace {

namespace fs = std::filesystem;

using Vars = std::map<std::string, std::string>;

// The host name is always testhost; any variable not in the map reads as an empty string.
Environment testEnv(Vars vars = {}) {
  return Environment{
      [] { return base::Result<std::string>("testhost"); },
      [vars](const std::string& name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
      },
  };
}

// Smallest file that passes validation.
const std::string kValid = "defaults:\n  iops: 500\n";

// Each test gets a fresh temporary directory. write() puts a file there and returns its path;
// load() loads such a file with testEnv.
class ConfigTest : public ::testing::Test {
 protected:
  std::string write(std::string_view text, const std::string& name = "config.yaml") {
    return dir_.Write(name, text).string();
  }

  base::Result<Config> load(std::string_view text, Vars vars = {}) { return Load(write(text), testEnv(std::move(vars))); }

  // The config, or a test failure naming the error.
  Config mustLoad(std::string_view text, Vars vars = {}) {
    auto cfg = load(text, std::move(vars));
    EXPECT_TRUE(cfg) << cfg.error().Message() << "\n--- in ---\n" << text;
    // On failure an empty Config is returned, so the test goes on and reports further mismatches.
    return cfg ? std::move(*cfg) : Config{};
  }

  testing::TempDir dir_;
};

TEST_F(ConfigTest, DefaultsForAMinimalFile) {
  // With local mode and a restriction to the own node by default, Node falls back to the host
  // name.
  Config cfg = mustLoad(kValid);
  EXPECT_EQ(cfg.Mode, "local");
  EXPECT_EQ(cfg.PollInterval, base::Seconds(30));
  EXPECT_EQ(cfg.SweepParallel, 3);
  EXPECT_FALSE(cfg.DryRun);
  EXPECT_EQ(cfg.StateFile, "/var/lib/korvane/state.json");
  // Filled in as true although the key is absent; in mode api the absent key leaves the run
  // unrestricted instead.
  EXPECT_EQ(cfg.OnlyOwnNode, std::optional<bool>(true));
  EXPECT_EQ(cfg.Host, "testhost");
  EXPECT_EQ(cfg.Node, "testhost");
  EXPECT_TRUE(cfg.RestrictedToOwnNode());
  EXPECT_EQ(cfg.MonitoredNode(), "testhost");
  EXPECT_TRUE(cfg.Pools.empty());
  // iops 500 is the only limit set in the profile.
  EXPECT_EQ(cfg.Defaults, (limits::Profile{{"iops", 500}}));
  // Absent sections are the zero node, distinct from a key with an empty value.
  EXPECT_FALSE(cfg.Mail);
  EXPECT_FALSE(cfg.Services);
  EXPECT_FALSE(cfg.Report);
  // Rules, Advice and Nodes are maps, empty when their sections are absent.
  EXPECT_TRUE(cfg.Rules.empty());
  EXPECT_TRUE(cfg.Advice.empty());
  EXPECT_TRUE(cfg.Nodes.empty());
}

// Node and MonitoredNode differ when the run is not restricted: Node stays empty unless set, while
// MonitoredNode still falls back to the host. Host is the host name in every case.
TEST_F(ConfigTest, OwnNodeFollowsModeAndOnlyOwnNode) {
  const std::string api = "api:\n  url: https://pve:8006\n  token_id: root@pam!k\n  token_secret: s\n";
  struct Case {
    const char* name;
    std::string text;
    bool restricted;
    std::string node;
    std::string monitored;
  };
  // only_own_node: no in local mode lifts the restriction and leaves Node empty. Mode api watches
  // the whole cluster unless only_own_node: yes is given. An empty value for mode or only_own_node
  // acts as if the key were absent.
  const Case cases[] = {
      {"local by default", "", true, "testhost", "testhost"},
      {"local, node given", "node: pve2\n", true, "pve2", "pve2"},
      {"local, only_own_node no", "only_own_node: no\n", false, "", "testhost"},
      {"local, only_own_node empty counts as absent", "only_own_node:\n", true, "testhost", "testhost"},
      {"api watches the whole cluster", "mode: api\n" + api, false, "", "testhost"},
      {"api, node given", "mode: api\nnode: pve3\n" + api, false, "pve3", "pve3"},
      {"api, only own node without a name", "mode: api\nonly_own_node: yes\n" + api, true, "testhost", "testhost"},
      {"empty mode counts as absent", "mode:\n", true, "testhost", "testhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = mustLoad(kValid + c.text);
    EXPECT_EQ(cfg.RestrictedToOwnNode(), c.restricted);
    EXPECT_EQ(cfg.Node, c.node);
    EXPECT_EQ(cfg.MonitoredNode(), c.monitored);
    EXPECT_EQ(cfg.Host, "testhost");
  }
}

// Every global key gets a value other than its default. The api key proxy, which the loader does
// not read, does not make the load fail.
TEST_F(ConfigTest, DecodesEveryGlobalKey) {
  Config cfg = mustLoad(kValid + R"(mode: api
poll_interval: 1h30m
dry_run: yes
state_file: /srv/korvane/stand.json
only_own_node: false
node: pve1
api:
  url: https://10.0.0.1:8006/
  token_id: korvane@pve!watch
  token_secret: geheim
  insecure_skip_verify: true
  proxy: ignoriert
)");
  EXPECT_EQ(cfg.Mode, "api");
  // 1h30m is 5400 seconds: units can be combined in one duration.
  EXPECT_EQ(cfg.PollInterval, base::Seconds(5400));
  EXPECT_TRUE(cfg.DryRun);
  EXPECT_EQ(cfg.StateFile, "/srv/korvane/stand.json");
  EXPECT_EQ(cfg.OnlyOwnNode, std::optional<bool>(false));
  EXPECT_EQ(cfg.Node, "pve1");
  EXPECT_EQ(cfg.API.URL, "https://10.0.0.1:8006/");
  EXPECT_EQ(cfg.API.TokenID, "korvane@pve!watch");
  EXPECT_EQ(cfg.API.TokenSecret, "geheim");
  EXPECT_TRUE(cfg.API.InsecureSkipVerify);
}

// Zero and an empty value both fall back to the 30 s default; the Refused test shows that other
// values under 1s fail.
TEST_F(ConfigTest, PollInterval) {
  struct Case {
    const char* text;
    base::Duration want;
  };
  const Case cases[] = {
      {"poll_interval: 0s\n", base::Seconds(30)},
      {"poll_interval: 1s\n", base::Seconds(1)},
      {"poll_interval: 2m\n", base::Seconds(120)},
      {"poll_interval:\n", base::Seconds(30)},
  };
  for (const auto& c : cases) {
    Config cfg = mustLoad(kValid + c.text);
    EXPECT_EQ(cfg.PollInterval, c.want) << c.text;
  }
}

// The secret comes from the environment, then api.token_secret_file, then
// api.token_secret; an empty variable counts as unset.
TEST_F(ConfigTest, TokenSecretFromTheEnvironmentTheFileOrTheKey) {
  // A minimal api setup without any secret; each case adds the key, the file, or both.
  const std::string base = kValid + "mode: api\napi:\n  url: https://pve:8006\n  token_id: root@pam!k\n";
  // The trailing tab, carriage return and newlines are dropped when the file is read, so the
  // secret is aus-datei.
  const std::string secretFile = write("aus-datei \t\r\n\n", "token-secret");
  struct Case {
    const char* name;
    std::string keySecret;  // empty: no token_secret key
    bool file;              // token_secret_file names secretFile
    Vars vars;
    std::string want;  // empty: the missing-secret error
  };
  const Case cases[] = {
      {"key only", "schlüssel", false, {}, "schlüssel"},
      {"empty variable keeps the key's", "schlüssel", false, {{"KORVANE_TOKEN_SECRET", ""}}, "schlüssel"},
      {"variable wins over the key", "schlüssel", false, {{"KORVANE_TOKEN_SECRET", "umgebung"}}, "umgebung"},
      {"variable alone", "", false, {{"KORVANE_TOKEN_SECRET", "umgebung"}}, "umgebung"},
      {"file alone, trailing blanks dropped", "", true, {}, "aus-datei"},
      {"file wins over the key", "schlüssel", true, {{"KORVANE_TOKEN_SECRET", ""}}, "aus-datei"},
      {"variable wins over the file", "schlüssel", true, {{"KORVANE_TOKEN_SECRET", "umgebung"}}, "umgebung"},
      {"neither", "", false, {{"KORVANE_TOKEN_SECRET", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = base;
    // base already ends inside the api mapping, so these lines are indented under it.
    if (!c.keySecret.empty()) text += "  token_secret: " + c.keySecret + "\n";
    if (c.file) text += "  token_secret_file: " + secretFile + "\n";
    auto cfg = load(text, c.vars);
    // An empty want means the load must fail with the one missing-secret message.
    if (c.want.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Message(),
                "api-token-secret fehlt: in der konfiguration oder über KORVANE_TOKEN_SECRET setzen");
    } else {
      ASSERT_TRUE(cfg) << cfg.error().Message();
      EXPECT_EQ(cfg->API.TokenSecret, c.want);
    }
  }
}

// mail.password_file stands behind KORVANE_SMTP_PASSWORD; a node may name its own.
TEST_F(ConfigTest, MailPasswordFromTheEnvironmentOrTheFile) {
  // The top-level file ends with a newline that is dropped; the node's file has none.
  const std::string top = write("oben\n", "smtp-oben");
  const std::string own = write("eigenes", "smtp-pve2");
  const std::string text = kValid + "mail:\n  to: a@example.org\n  server: mail.example.org:587\n  username: k\n"
                           "  password_file: " + top + "\nnodes:\n  pve2:\n    mail:\n      password_file: " + own + "\n";
  // Without the variable, each node reads its own file or falls back to the top-level one; pve1
  // has no section and gets the top-level password.
  Config fromFiles = mustLoad(text);
  auto settings = fromFiles.MailFor("pve1");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->Password, "oben");
  settings = fromFiles.MailFor("pve2");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->Password, "eigenes");

  // The variable takes precedence even over a node's own file.
  Config fromEnvironment = mustLoad(text, {{"KORVANE_SMTP_PASSWORD", "umgebung"}});
  settings = fromEnvironment.MailFor("pve2");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->Password, "umgebung");
}

// A secret file that cannot give the secret refuses the configuration at
// load, under the key that names it; a file the environment stands in for
// is not read.
TEST_F(ConfigTest, SecretFilesThatCannotBeReadAreRefused) {
  // Contents a secret file may not have: missing, blank once trimmed, two lines, a directory, or
  // one byte over the 4096-byte limit.
  const std::string missing = (dir_ / "fehlt").string();
  const std::string empty = write(" \n", "leer");
  const std::string twoLines = write("eins\nzwei\n", "zwei-zeilen");
  const std::string large = write(std::string(4097, 'x'), "gross");
  // api and mail end with the key name, so each case appends a path. token_secret is set too, yet
  // an unreadable file still fails the load.
  const std::string api = kValid + "mode: api\napi:\n  url: https://pve:8006\n  token_id: root@pam!k\n"
                                   "  token_secret: schlüssel\n  token_secret_file: ";
  const std::string mail = kValid + "mail:\n  to: a@example.org\n  server: m:25\n  password_file: ";
  const std::string nodeMail = kValid + "nodes:\n  pve2:\n    mail:\n      password_file: ";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {api + missing, "api.token_secret_file " + base::Quote(missing) + " nicht lesbar: datei nicht gefunden"},
      {api + empty, "api.token_secret_file " + base::Quote(empty) + " ist leer"},
      {api + twoLines, "api.token_secret_file " + base::Quote(twoLines) + " enthält mehr als eine zeile"},
      {api + dir_.Path().string(), "api.token_secret_file " + base::Quote(dir_.Path().string()) +
                                       " nicht lesbar: " + dir_.Path().string() +
                                       " ist keine reguläre datei (verzeichnis)"},
      {api + large, "api.token_secret_file " + base::Quote(large) + " nicht lesbar: " + large +
                        " ist mit 4097 bytes zu groß (höchstens 4096)"},
      {mail + missing, "mail.password_file " + base::Quote(missing) + " nicht lesbar: datei nicht gefunden"},
      {nodeMail + missing, "nodes.pve2: mail.password_file " + base::Quote(missing) +
                               " nicht lesbar: datei nicht gefunden"},
  };
  for (const auto& c : cases) {
    // The newline ends the last line, which the case text leaves open.
    auto cfg = load(c.text + "\n");
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
  // Mode local never reads the api section; the environment stands in for the files.
  std::string local = api + missing + "\n";
  // Replaces the nine characters of "mode: api" with "mode: local" and keeps the unreadable api
  // file in the text.
  local.replace(local.find("mode: api"), 9, "mode: local");
  mustLoad(local);
  // With the variable set, the unreadable file is not opened and the load succeeds.
  mustLoad(api + missing + "\n", {{"KORVANE_TOKEN_SECRET", "umgebung"}});
  mustLoad(mail + missing + "\n", {{"KORVANE_SMTP_PASSWORD", "umgebung"}});
}

// Secret files that group or others may read are listed once for the start's
// warning; files the environment stands in for are not.
TEST_F(ConfigTest, SecretFilesOthersCanReadAreListed) {
  // Readable by the group, readable by others, and owner only. The world-readable file is named by
  // two nodes.
  const std::string shared = dir_.Write("geteilt", "geheim\n", fs::perms::owner_read | fs::perms::group_read).string();
  const std::string world = dir_.Write("alle", "geheim\n", fs::perms::owner_read | fs::perms::others_read).string();
  const std::string own = dir_.Write("eigen", "geheim\n", fs::perms::owner_read | fs::perms::owner_write).string();
  const std::string text = kValid + "mode: api\napi:\n  url: https://pve:8006\n  token_id: root@pam!k\n"
                                    "  token_secret_file: " + shared + "\nmail:\n  to: a@example.org\n"
                                    "  server: m:25\n  password_file: " + own + "\nnodes:\n  pve2:\n    mail:\n"
                                    "      password_file: " + world + "\n  pve3:\n    mail:\n      password_file: " +
                           world + "\n";
  // Listed in the order the keys appear, each file once; the owner-only mail file is left out.
  EXPECT_EQ(mustLoad(text).ReadableSecretFiles, (std::vector<std::string>{shared, world}));
  // With both variables set, no secret file counts, so none is listed.
  EXPECT_EQ(mustLoad(text, {{"KORVANE_TOKEN_SECRET", "u"}, {"KORVANE_SMTP_PASSWORD", "u"}}).ReadableSecretFiles,
            std::vector<std::string>{});
}

// Each case must fail with exactly one message, so a case with two faults shows which check runs
// first. The order is: decoding; then mode, poll_interval and defaults; then profiles, rules,
// services, advice, mail and report; the api record comes last. Within each stage, a node's
// section follows the top level, and its message is prefixed with nodes.<node>:.
TEST_F(ConfigTest, Refused) {
  // The combined bandwidth keys exclude the per-direction read and write keys.
  const std::string bandwidth =
      "mbps/mbps_max/bps_max_length und mbps_rd/mbps_wr/mbps_rd_max/mbps_wr_max/bps_rd_max_length/bps_wr_max_length "
      "lassen sich nicht zusammen setzen";
  // The same exclusion holds for the operation-count keys.
  const std::string operations =
      "iops/iops_max/iops_max_length und iops_rd/iops_wr/iops_rd_max/iops_wr_max/iops_rd_max_length/iops_wr_max_length "
      "lassen sich nicht zusammen setzen";
  // Given whenever the top-level defaults have no key: an empty file, comments only, empty
  // defaults, or defaults set only under a node.
  const std::string defaultsMissing =
      "defaults fehlt: ohne Standardprofil bliebe ein unbekannter pool ungedrosselt";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Decoding errors give a 1-based line and column. A duration needs a unit even when it is zero.
  // Durations are echoed in a normalised form: -2m prints as -2m0s.
  const Case cases[] = {
      // Reading and decoding, with positions in the file.
      {"empty file", "", defaultsMissing},
      {"comments only", "# nichts\n", defaultsMissing},
      {"duration without unit", kValid + "poll_interval: 30\n",
       "konfiguration auswerten: zeile 3, spalte 16: \"30\" ist keine zeitspanne, erwartet etwa \"30s\""},
      {"duration zero without unit", "poll_interval: 0\n" + kValid,
       "konfiguration auswerten: zeile 1, spalte 16: \"0\" ist keine zeitspanne, erwartet etwa \"30s\""},
      {"text for a profile value", "defaults:\n  iops: 500\n  mbps: viel\n",
       "konfiguration auswerten: zeile 3, spalte 9: erwartet eine ganze zahl, gefunden den wert \"viel\""},
      {"fraction for a profile value", "defaults:\n  iops: 1.5\n",
       "konfiguration auswerten: zeile 2, spalte 9: erwartet eine ganze zahl, gefunden den wert \"1.5\""},
      {"list for a profile", "defaults: [1, 2]\n",
       "konfiguration auswerten: zeile 1, spalte 11: erwartet eine abbildung, gefunden eine liste"},
      {"text for a yes/no", kValid + "dry_run: vielleicht\n",
       "konfiguration auswerten: zeile 3, spalte 10: erwartet ja oder nein (true/false), gefunden den wert \"vielleicht\""},
      {"mapping for the node name", kValid + "node: {a: 1}\n",
       "konfiguration auswerten: zeile 3, spalte 7: erwartet einen text, gefunden eine abbildung"},
      {"not a mapping", "- defaults\n",
       "konfiguration auswerten: zeile 1, spalte 1: erwartet eine abbildung, gefunden eine liste"},
      {"a bare text", "korvane\n",
       "konfiguration auswerten: zeile 1, spalte 1: erwartet eine abbildung, gefunden den wert \"korvane\""},
      {"not YAML", "defaults:\n  iops: [500\n",
       "konfiguration auswerten: zeile 3, spalte 1: end of sequence flow not found"},
      {"tab indentation", "defaults:\n\tiops: 500\n",
       "konfiguration auswerten: zeile 2, spalte 6: illegal map value"},
      // Global keys in their order: mode, poll_interval, defaults.
      {"mode in capitals", kValid + "mode: API\n", "mode muss \"api\" oder \"local\" sein, ist \"API\""},
      {"mode before everything", "mode: pvesh\npoll_interval: 1ms\n",
       "mode muss \"api\" oder \"local\" sein, ist \"pvesh\""},
      {"interval too short", kValid + "poll_interval: 500ms\n", "poll_interval muss mindestens 1s sein, ist 500ms"},
      {"interval negative", kValid + "poll_interval: -2m\n", "poll_interval muss mindestens 1s sein, ist -2m0s"},
      {"interval before defaults", "poll_interval: 10ms\n", "poll_interval muss mindestens 1s sein, ist 10ms"},
      {"sweep_parallel zero", kValid + "sweep_parallel: 0\n", "sweep_parallel muss zwischen 1 und 16 liegen, ist 0"},
      {"sweep_parallel too many", kValid + "sweep_parallel: 17\n",
       "sweep_parallel muss zwischen 1 und 16 liegen, ist 17"},
      {"sweep_parallel as text", kValid + "sweep_parallel: viele\n",
       "konfiguration auswerten: zeile 3, spalte 17: erwartet eine ganze zahl, gefunden den wert \"viele\""},
      {"defaults without keys", "defaults: {}\n", defaultsMissing},
      {"defaults empty", "defaults:\n", defaultsMissing},
      {"defaults only in a node", "nodes:\n  pve1:\n    defaults:\n      iops: 1\n", defaultsMissing},
      // Profiles.
      {"unknown profile key", "defaults:\n  iops_read: 5\n", "defaults: unbekannter schlüssel \"iops_read\""},
      {"negative profile value", "defaults:\n  iops: -1\n", "defaults.iops: wert darf nicht negativ sein"},
      {"excluding bandwidth keys", "defaults:\n  mbps: 100\n  mbps_rd: 50\n", "defaults: " + bandwidth},
      {"pool named with a node", kValid + "pools:\n  pve1:local-zfs:\n    iops: 1\n",
       "pools.pve1:local-zfs: profile je node stehen unter nodes.<node>.pools.<pool>"},
      {"pool named with a node, empty", kValid + "pools:\n  \"pve1:local-zfs\":\n",
       "pools.pve1:local-zfs: profile je node stehen unter nodes.<node>.pools.<pool>"},
      {"pool negative", kValid + "pools:\n  fast:\n    iops: -2\n", "pools.fast.iops: wert darf nicht negativ sein"},
      {"pool excluding operations", kValid + "pools:\n  fast:\n    iops: 1\n    iops_wr: 2\n",
       "pools.fast: " + operations},
      {"node pool negative", kValid + "nodes:\n  pve1:\n    pools:\n      fast:\n        iops: -5\n",
       "nodes.pve1.pools.fast.iops: wert darf nicht negativ sein"},
      {"node defaults unknown key", kValid + "nodes:\n  pve1:\n    defaults:\n      bps: 1\n",
       "nodes.pve1.defaults: unbekannter schlüssel \"bps\""},
      {"node pool excluding", kValid + "nodes:\n  pve1:\n    pools:\n      pve1:ceph:\n        mbps: 1\n        mbps_wr: 1\n",
       "nodes.pve1.pools.pve1:ceph: " + bandwidth},
      // Rules, top level first, then per node.
      {"unknown rule", kValid + "rules:\n  disk_limits: enforce\n",
       "rules: unbekannte regel \"disk_limits\", es gibt io_limits, discard, ssd, iothread, guest_agent, startup, "
       "net_rate"},
      {"unknown rule at a node", kValid + "nodes:\n  pve1:\n    rules:\n      disk_limits: enforce\n",
       "nodes.pve1: nodes.<node>.rules: unbekannte regel \"disk_limits\", es gibt io_limits, discard, ssd, iothread, "
       "guest_agent, startup, net_rate"},
      {"unknown option at a node", kValid + "nodes:\n  pve1:\n    rules:\n      discard:\n        pool: [a]\n",
       "nodes.pve1: regel discard: unbekannte option \"pool\""},
      {"rule check", kValid + "rules:\n  startup: enforce\n",
       "regel startup: up fehlt: ohne abstand für wenigstens eine gastart täte die regel nichts"},
      {"profiles before rules", "defaults:\n  iops: -1\nrules:\n  nope: enforce\n",
       "defaults.iops: wert darf nicht negativ sein"},
      // Services, after the rules.
      {"services mail moved", kValid + "services:\n  mode: enforce\n  mail: {to: a@b.example}\n",
       "services.mail gibt es nicht mehr — der mailzugang steht jetzt unter \"mail:\" auf oberster ebene, weil ihn "
       "auch der bericht braucht"},
      {"services mail moved at a node", kValid + "nodes:\n  pve1:\n    services:\n      mail:\n",
       "nodes.pve1: services.mail gibt es nicht mehr — der mailzugang steht jetzt unter \"mail:\" auf oberster "
       "ebene, weil ihn auch der bericht braucht"},
      {"services without units", kValid + "services:\n  mode: report\n  units: []\n",
       "services: units fehlt: ohne dienst hätte der monitor nichts zu tun"},
      {"services unit read as an option", kValid + "services:\n  mode: enforce\n  units: [\"--all\"]\n",
       "services: units enthält einen ungültigen eintrag \"--all\""},
      {"services limit at a node", kValid + "services: {mode: enforce}\nnodes:\n  pve2:\n    services:\n"
       "      restart_limit: 0\n",
       "nodes.pve2: services: restart_limit muss mindestens 1 sein, ist 0"},
      {"services unknown key", kValid + "services:\n  units: [a.service]\n  unit: b.service\n",
       "services: zeile 2, spalte 1: unbekannter schlüssel \"unit\", erlaubt sind mode, units, restart_limit, "
       "stable_after"},
      {"rules before services", kValid + "services: {units: []}\nrules: {nope: off}\n",
       "rules: unbekannte regel \"nope\", es gibt io_limits, discard, ssd, iothread, guest_agent, startup, net_rate"},
      {"services before advice", kValid + "advice: {foo: off}\nservices: {mode: enforce, stable_after: 1m}\n",
       "services: stable_after muss mindestens 1h sein, ist 1m0s"},
      // Advice, after the rules, top level first, then per node.
      {"unknown check", kValid + "advice:\n  foo: off\n",
       "advice: unbekannte prüfung \"foo\", es gibt backup_coverage, bandwidth_limits, replication_rate, zfs_health, "
       "zfs_redundancy, memory_overcommit"},
      {"unknown check at a node", kValid + "nodes:\n  pve1:\n    advice:\n      foo: off\n",
       "nodes.pve1: advice des nodes: unbekannte prüfung \"foo\", es gibt backup_coverage, bandwidth_limits, "
       "replication_rate, zfs_health, zfs_redundancy, memory_overcommit"},
      {"unknown check option", kValid + "advice:\n  backup_coverage:\n    max_percent: 90\n",
       "prüfung backup_coverage: unbekannte option \"max_percent\""},
      {"check in enforce", kValid + "advice:\n  backup_coverage: enforce\n",
       "prüfung backup_coverage: empfehlungen ändern nichts, erlaubt sind off und report"},
      {"check in enforce at a node", kValid + "nodes:\n  pve2:\n    advice:\n      zfs_health: {mode: enforce}\n",
       "nodes.pve2: prüfung zfs_health: empfehlungen ändern nichts, erlaubt sind off und report"},
      {"max_percent too high at a node", kValid + "nodes:\n  pve1:\n    advice:\n      memory_overcommit:\n"
       "        max_percent: 101\n",
       "nodes.pve1: prüfung memory_overcommit: max_percent muss zwischen 1 und 100 liegen, ist 101"},
      {"rules before advice", kValid + "advice:\n  foo: off\nrules:\n  nope: off\n",
       "rules: unbekannte regel \"nope\", es gibt io_limits, discard, ssd, iothread, guest_agent, startup, net_rate"},
      {"api checked after the advice", kValid + "mode: api\nadvice:\n  zfs_health: enforce\n",
       "prüfung zfs_health: empfehlungen ändern nichts, erlaubt sind off und report"},
      // Mail, after the advice.
      {"mail without server", kValid + "mail:\n  to: admin@example.org\n",
       "mail: mail ist nur halb eingerichtet, es fehlt: server"},
      {"mail without recipient at a node", kValid + "nodes:\n  pve2:\n    mail: {server: \"mx:25\"}\n",
       "nodes.pve2: mail: mail ist nur halb eingerichtet, es fehlt: to"},
      {"mail server without port", kValid + "mail: {to: a@b.example, server: smtp.example.org}\n",
       "mail: server \"smtp.example.org\" hat keinen port (etwa \"smtp.example.org:25\")"},
      {"mail with a password key", kValid + "mail:\n  to: a@b.example\n  password: geheim\n",
       "mail: zeile 2, spalte 1: unbekannter schlüssel \"password\", erlaubt sind to, from, server, username, "
       "password_file"},
      {"advice before mail", kValid + "mail: {to: x}\nadvice: {foo: off}\n",
       "advice: unbekannte prüfung \"foo\", es gibt backup_coverage, bandwidth_limits, replication_rate, zfs_health, "
       "zfs_redundancy, memory_overcommit"},
      // Report, after the mail.
      {"report without node", kValid + "report:\n  mode: enforce\n",
       "report: node fehlt: ohne ihn verschickt jede instanz denselben bericht — bei einer installation je node also "
       "einmal pro node"},
      {"report every too short at a node", kValid + "report: {mode: report, node: pve1}\nnodes:\n  pve2:\n"
       "    report: {every: 59m}\n",
       "nodes.pve2: report: every muss mindestens 1h sein, ist 59m0s"},
      {"report with an unknown key", kValid + "report:\n  mode: report\n  to: x\n",
       "report: zeile 2, spalte 1: unbekannter schlüssel \"to\", erlaubt sind mode, node, every"},
      {"report as a bare mode", kValid + "report: enforce\n",
       "report: zeile 1, spalte 1: erwartet eine abbildung, gefunden den wert \"enforce\""},
      {"mail before report", kValid + "report: {mode: report}\nmail: {to: x}\n",
       "mail: mail ist nur halb eingerichtet, es fehlt: server"},
      // The api record, last and only for mode api.
      {"api without url", kValid + "mode: api\n", "api.url fehlt, wird für mode \"api\" gebraucht"},
      {"api without token id", kValid + "mode: api\napi:\n  url: https://pve:8006\n",
       "api.token_id fehlt, wird für mode \"api\" gebraucht"},
      {"api checked after the rules", kValid + "mode: api\nrules:\n  nope: off\n",
       "rules: unbekannte regel \"nope\", es gibt io_limits, discard, ssd, iothread, guest_agent, startup, net_rate"},
  };
  // ASSERT_FALSE stops the test at the first case that loads, and SCOPED_TRACE names it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = load(c.text);
    ASSERT_FALSE(cfg) << "loaded:\n" << c.text;
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
}

TEST_F(ConfigTest, Accepted) {
  // Unknown keys at the top level or in a node (services_typo) are tolerated, although the
  // services, mail, report and metrics sections refuse them. A key or pool without a value, an
  // empty node entry and YAML document markers are accepted, and sweep_parallel takes both bounds,
  // 1 and 16.
  const char* cases[] = {
      "defaults:\n  mbps: 100\n  mbps_rd: 0\n",                // a zero counts as not set
      "defaults:\n  mbps: 100\n  iops_rd: 10\n",               // bandwidth and operations mix
      "defaults:\n  iops:\n",                                   // a key is a key, even without value
      "defaults: {iops: 1}\nmode: local\napi:\n  token_id: x\n",  // api ignored for local
      "defaults: {iops: 1}\npools:\n  nvme:\n  hdd: {}\n",      // pools without limits
      "defaults: {iops: 1}\nnodes:\n  pve1:\n    defaults: {}\n    pools:\n      pve1:ceph: {iops: 2}\n",
      "defaults: {iops: 1}\nnodes:\n  pve1:\n  pve2: {}\n",
      "defaults: {iops: 1}\nnodes:\n  pve1:\n    services_typo: 1\n    rules: {discard: enforce}\n",
      "defaults: {iops: 1}\nrules:\n  discard:\n  ssd: {pools: [fast]}\n",
      "defaults: {iops: 1}\nunknown_top_level:\n  - whatever: [1, 2]\n",
      "---\ndefaults: {iops: 1}\n...\n",
      "defaults: {iops: 1}\nadvice:\n  zfs_health:\n  memory_overcommit:\n    mode:\n    max_percent: 100\n",
      "defaults: {iops: 1}\nadvice:\nnodes:\n  pve1:\n    advice: {backup_coverage: {ignore: [105]}}\n",
      "defaults: {iops: 1}\nreport: {mode: off, every: 1m}\n",           // off looks at nothing else
      "defaults: {iops: 1}\nsweep_parallel: 1\n",
      "defaults: {iops: 1}\nsweep_parallel: 16\n",
      "defaults: {iops: 1}\nservices: {mode: off, units: [], restart_limit: 0}\n",
      "defaults: {iops: 1}\nservices: {mode: enforce, stable_after: 1h, units: [a@1.service]}\n",
      "defaults: {iops: 1}\nreport: {mode: report, node: pve1, every: 1h}\n",
  };
  for (const char* text : cases) {
    auto cfg = load(text);
    EXPECT_TRUE(cfg) << cfg.error().Message() << "\n--- in ---\n" << text;
  }
}

// The mail, services, report, rules and advice sections, top-level and per node, are kept as YAML
// nodes; the accessors decode them later.
TEST_F(ConfigTest, SectionsStayUndecoded) {
  Config cfg = mustLoad(kValid + R"(mail:
services:
  mode: enforce
  units: [a.service]
report: {mode: off}
rules:
  discard:
  io_limits: report
advice:
  zfs_health: report
nodes:
  pve1:
    mail:
      to: admin@example.org
      server: mail.example.org:25
    advice:
      backup_coverage: {mode: off}
)");
  ASSERT_TRUE(cfg.Mail);
  EXPECT_TRUE(cfg.Mail->IsNull());  // present but empty: not the zero node
  ASSERT_TRUE(cfg.Services);
  EXPECT_TRUE(cfg.Services->IsMap());
  EXPECT_EQ((*cfg.Services)["units"][0].Scalar(), "a.service");
  ASSERT_TRUE(cfg.Report);
  EXPECT_EQ((*cfg.Report)["mode"].Scalar(), "off");
  ASSERT_EQ(cfg.Rules.size(), 2u);
  // discard: with no value is defined but null, which tells a rule given without options apart
  // from one not named.
  EXPECT_TRUE(cfg.Rules.at("discard").IsDefined());
  EXPECT_TRUE(cfg.Rules.at("discard").IsNull());
  EXPECT_EQ(cfg.Rules.at("io_limits").Scalar(), "report");
  EXPECT_EQ(cfg.Advice.at("zfs_health").Scalar(), "report");
  const NodeSettings& pve1 = cfg.Nodes.at("pve1");
  ASSERT_TRUE(pve1.Mail);
  EXPECT_EQ((*pve1.Mail)["to"].Scalar(), "admin@example.org");
  // pve1 names no services or report, so its own entries stay unset; layering over the top level
  // happens in the accessors.
  EXPECT_FALSE(pve1.Services);
  EXPECT_FALSE(pve1.Report);
  EXPECT_TRUE(pve1.Advice.at("backup_coverage").IsMap());
  // The node's position in the file survives for later strict decoding.
  EXPECT_EQ(decode::Where(*pve1.Mail), "zeile 16, spalte 7");
}

// A missing file fails with the open error, a file that is not regular fails with its kind, and a
// failing host name lookup fails the load too.
TEST_F(ConfigTest, ReadFailures) {
  const fs::path missing = dir_ / "fehlt.yaml";
  auto cfg = Load(missing.string(), testEnv());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "konfiguration lesen: open " + missing.string() + ": no such file or directory");

  // What is no regular file is refused at once: a device is never read, a
  // FIFO without a writer does not hold up the start.
  const fs::path fifo = dir_ / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The message names the kind of file after the path: directory, character device or FIFO.
  const std::pair<std::string, std::string> notFiles[] = {
      {dir_.Path().string(), dir_.Path().string() + " ist keine reguläre datei (verzeichnis)"},
      {"/dev/zero", "/dev/zero ist keine reguläre datei (zeichengerät)"},
      {fifo.string(), fifo.string() + " ist keine reguläre datei (fifo)"},
  };
  for (const auto& [path, cause] : notFiles) {
    cfg = Load(path, testEnv());
    ASSERT_FALSE(cfg) << path;
    EXPECT_EQ(cfg.error().Message(), "konfiguration lesen: " + cause);
  }

  // A valid file, so that only the host name lookup can fail.
  const std::string path = write(kValid);
  Environment noHost = testEnv();
  noHost.Hostname = [] { return base::Result<std::string>(base::Fail("hostname: kaputt")); };
  cfg = Load(path, noHost);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "eigenen node-namen ermitteln: hostname: kaputt");
}

// The size limit decode::kMaxDocumentBytes holds for both entry points: Load checks the file's
// size, and LoadText checks the text's length. Nesting depth and alias expansion are limited as
// well.
TEST_F(ConfigTest, OversizedAndDeepFilesAreRefused) {
  // Over the size limit: a long but otherwise harmless comment. The file is
  // refused by its size, before it is read; a text handed over whole by the parser.
  std::string big = kValid + "# " + std::string(decode::kMaxDocumentBytes, 'x') + "\n";
  const std::string bigPath = write(big);
  auto cfg = Load(bigPath, testEnv());
  ASSERT_FALSE(cfg);
  // The message gives the file's actual size and the limit.
  EXPECT_EQ(cfg.error().Message(), fmt::format("konfiguration lesen: {} ist mit {} bytes zu groß (höchstens {})",
                                               bigPath, big.size(), decode::kMaxDocumentBytes));
  // LoadText refuses the same text under the evaluation prefix instead of the reading one.
  cfg = LoadText(big, testEnv());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Message().starts_with("konfiguration auswerten: datei ist mit ")) << cfg.error().Message();

  // Sparse: 100 MB that are never read.
  const fs::path huge = dir_ / "huge.yaml";
  std::ofstream(huge).close();
  // resize_file extends the empty file to 100,000,000 bytes; the message shows a limit of 1048576
  // bytes.
  fs::resize_file(huge, 100'000'000);
  cfg = Load(huge.string(), testEnv());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            "konfiguration lesen: " + huge.string() + " ist mit 100000000 bytes zu groß (höchstens 1048576)");

  // Exactly at the limit is still read and parsed.
  std::string atLimit = kValid + "#";
  // Pads with x to exactly kMaxDocumentBytes: the limit itself is allowed.
  atLimit += std::string(decode::kMaxDocumentBytes - atLimit.size(), 'x');
  EXPECT_TRUE(load(atLimit));

  // 10000 nested flow sequences take about 20 KB, well within the size limit, but they are too
  // deep.
  const int depth = 10000;
  const std::string flow = kValid + "rules: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
  cfg = load(flow);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Message().starts_with("konfiguration auswerten: zu tief verschachtelt"))
      << cfg.error().Message();

  std::string block = kValid + "rules:\n";
  // Line i is indented 2*i+2 spaces, so 200 block sequences each nest inside the one before; the
  // following loop does the same with mappings.
  for (int i = 0; i < 200; ++i) block += std::string(static_cast<size_t>(2 * i + 2), ' ') + "- \n";
  std::string indented = kValid + "advice:\n";
  for (int i = 0; i < 200; ++i) indented += std::string(static_cast<size_t>(2 * i + 2), ' ') + "k:\n";
  // A few lines of nested aliases that expand into billions of nodes.
  std::string laughs = kValid + "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  // l0 holds 9 scalars, and each of l1 to l12 lists the previous alias 9 times, so l12 would
  // expand to 9^13 leaves, about 2.5 trillion.
  for (int i = 1; i <= 12; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 8; ++j) laughs += ", " + prev;
    laughs += "]\n";
  }
  const std::pair<std::string, std::string> cases[] = {
      {block, "konfiguration auswerten: zu tief verschachtelt"},
      {indented, "konfiguration auswerten: zu tief verschachtelt"},
      {laughs, "konfiguration auswerten: zu viele knoten durch aliase"},
  };
  for (const auto& [text, want] : cases) {
    cfg = load(text);
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().Message().starts_with(want)) << cfg.error().Message();
  }
}

// ProfileFor returns the profile and the place it came from. A node's pool wins whole, then the
// top-level pool, then the node's defaults, then the top-level defaults. A pool present without
// keys still wins as an empty profile, but empty node defaults fall through.
TEST_F(ConfigTest, ProfileForLevels) {
  Config cfg = mustLoad(R"(defaults:
  iops: 500
pools:
  local-zfs:
    mbps: 200
  nvme:
nodes:
  pve1:
    defaults:
      iops: 900
    pools:
      local-zfs:
        iops: 4000
      pve1:ceph: {}
  pve2:
    defaults: {}
)");
  struct Case {
    std::string node, storage;
    limits::Profile profile;
    std::string place;
  };
  // local-zfs on pve1 takes only the node's iops 4000; the top-level mbps 200 is not merged in. An
  // empty node or storage leaves only the top-level entries.
  const Case cases[] = {
      {"pve1", "local-zfs", {{"iops", 4000}}, "nodes.pve1.pools.local-zfs"},  // node pool wins whole
      {"pve1", "pve1:ceph", {}, "nodes.pve1.pools.pve1:ceph"},               // present without keys
      {"pve1", "nvme", {}, "pools.nvme"},                                    // empty pool: no limits
      {"pve1", "local-lvm", {{"iops", 900}}, "nodes.pve1.defaults"},
      {"pve2", "local-zfs", {{"mbps", 200}}, "pools.local-zfs"},
      {"pve2", "local-lvm", {{"iops", 500}}, "defaults"},  // empty node defaults falls through
      {"pve3", "local-lvm", {{"iops", 500}}, "defaults"},  // no entry at all
      {"", "local-zfs", {{"mbps", 200}}, "pools.local-zfs"},
      {"", "local-lvm", {{"iops", 500}}, "defaults"},
      {"", "", {{"iops", 500}}, "defaults"},  // a volume without storage
  };
  for (const auto& c : cases) {
    auto [profile, place] = cfg.ProfileFor(c.node, c.storage);
    EXPECT_EQ(profile, c.profile) << c.node << "/" << c.storage;
    EXPECT_EQ(place, c.place) << c.node << "/" << c.storage;
  }
}

// Modes() lists every rule with its mode in a fixed order. io_limits is enforce unless set; all
// other rules are off.
TEST_F(ConfigTest, RulesForNodes) {
  const std::string defaultModes =
      "io_limits=enforce discard=off ssd=off iothread=off guest_agent=off startup=off net_rate=off";
  // The ssd entry sets only an option, so its mode stays off.
  Config cfg = mustLoad(kValid + R"(rules:
  discard: enforce
  ssd:
    pools: [nvme]
nodes:
  pve1:
    rules:
      discard: report
      iothread: enforce
  pve2: {}
)");
  struct Case {
    std::string node, modes;
  };
  // pve2's empty entry and the unknown pve9 both get the top-level modes; pve1 overrides only the
  // rules it names.
  const Case cases[] = {
      {"", "io_limits=enforce discard=enforce ssd=off iothread=off guest_agent=off startup=off net_rate=off"},
      {"pve1", "io_limits=enforce discard=report ssd=off iothread=enforce guest_agent=off startup=off net_rate=off"},
      {"pve2", "io_limits=enforce discard=enforce ssd=off iothread=off guest_agent=off startup=off net_rate=off"},
      {"pve9", "io_limits=enforce discard=enforce ssd=off iothread=off guest_agent=off startup=off net_rate=off"},
  };
  for (const auto& c : cases) {
    auto set = cfg.RulesFor(c.node);
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(set->Modes(), c.modes) << c.node;
  }

  Config plain = mustLoad(kValid);
  auto set = plain.RulesFor("");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Modes(), defaultModes);
}

// Every check defaults to report, and an entry without a value keeps it. dry_run changes nothing
// here, since checks only have off and report. A node's entry changes that check only for the
// node.
TEST_F(ConfigTest, AdviceForNodes) {
  Config cfg = mustLoad(kValid + R"(dry_run: true
advice:
  zfs_health: off
  bandwidth_limits:
nodes:
  pve1:
    advice:
      zfs_health: report
      memory_overcommit: {mode: off}
)");
  struct Case {
    std::string node, modes;
  };
  const Case cases[] = {
      {"", "backup_coverage=report bandwidth_limits=report replication_rate=report zfs_health=off "
           "zfs_redundancy=report memory_overcommit=report"},
      {"pve1", "backup_coverage=report bandwidth_limits=report replication_rate=report zfs_health=report "
               "zfs_redundancy=report memory_overcommit=off"},
      {"pve2", "backup_coverage=report bandwidth_limits=report replication_rate=report zfs_health=off "
               "zfs_redundancy=report memory_overcommit=report"},
  };
  for (const auto& c : cases) {
    auto set = cfg.AdviceFor(c.node);
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(set->Modes(), c.modes) << c.node;
  }
}

// MailFor merges field by field: a node's to and from replace the top-level ones, while server and
// username carry over. The password comes from KORVANE_SMTP_PASSWORD.
TEST_F(ConfigTest, MailForLayersTheNodeOverTheTopLevelAndTakesThePasswordFromTheEnvironment) {
  auto cfg = load(kValid + R"(mail:
  to: admin@example.org
  server: mail.example.org:587
  username: korvane
nodes:
  pve2:
    mail:
      to: pve2-admin@example.org
      from: pve2@example.org
  pve3: {}
)",
                  {{"KORVANE_SMTP_PASSWORD", "s3cret"}});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto top = cfg->MailFor("");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->To, "admin@example.org");
  EXPECT_EQ(top->From, "");
  EXPECT_EQ(top->Password, "s3cret");
  auto pve2 = cfg->MailFor("pve2");
  ASSERT_TRUE(pve2);
  EXPECT_EQ(pve2->To, "pve2-admin@example.org");
  EXPECT_EQ(pve2->From, "pve2@example.org");
  EXPECT_EQ(pve2->Server, "mail.example.org:587");  // kept from the top level
  EXPECT_EQ(pve2->Username, "korvane");

  // pve3's empty entry inherits everything, so its sender mails the top-level recipient through
  // the top-level server.
  auto sender = cfg->Sender("pve3");
  ASSERT_TRUE(sender);
  EXPECT_EQ((*sender)->Describe(), "mail an admin@example.org über mail.example.org:587");
  // Without a mail section, Sender still succeeds, with a sender that only logs.
  Config none = mustLoad(kValid);
  auto logOnly = none.Sender("pve1");
  ASSERT_TRUE(logOnly);
  EXPECT_EQ((*logOnly)->Describe(), "nur im protokoll (kein mailserver eingerichtet)");
}

// Under dry_run, every enforce reads as report: the io_limits default, a top-level rule and a
// node's own rule. Off stays off.
TEST_F(ConfigTest, DryRunTurnsEnforceIntoReport) {
  Config cfg = mustLoad(kValid + R"(dry_run: true
rules:
  discard: enforce
  ssd: report
nodes:
  pve1:
    rules:
      iothread: enforce
)");
  for (const std::string node : {"", "pve1", "pve2"}) {
    auto set = cfg.RulesFor(node);
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(set->Modes().find("enforce"), std::string::npos) << node << ": " << set->Modes();
  }
  auto pve1 = cfg.RulesFor("pve1");
  ASSERT_TRUE(pve1);
  EXPECT_EQ(pve1->Modes(),
            "io_limits=report discard=report ssd=report iothread=report guest_agent=off startup=off net_rate=off");
}

// The report defaults to off, every 168h, with no node. A node's section overrides single fields,
// and dry_run lowers enforce to report.
TEST_F(ConfigTest, ReportForLayersTheNodeOverTheTopLevelUnderDryRun) {
  struct Case {
    std::string text;
    std::string node;
    std::string mode, reportNode, every;
  };
  const std::string layered = kValid + "report:\n  mode: enforce\n  node: pve1\nnodes:\n  pve2:\n"
                                       "    report: {every: 24h}\n  pve3:\n    report: {mode: off}\n";
  const Case cases[] = {
      {kValid, "pve1", "off", "", "168h0m0s"},
      {layered, "", "enforce", "pve1", "168h0m0s"},
      {layered, "pve2", "enforce", "pve1", "24h0m0s"},
      {layered, "pve3", "off", "pve1", "168h0m0s"},
      {layered + "dry_run: true\n", "pve2", "report", "pve1", "24h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " for " + c.node);
    Config cfg = mustLoad(c.text);
    auto settings = cfg.ReportFor(c.node);
    ASSERT_TRUE(settings) << settings.error().Message();
    EXPECT_EQ(settings->Mode.Text(), c.mode);
    EXPECT_EQ(settings->Node, c.reportNode);
    EXPECT_EQ(base::FormatDuration(settings->Every), c.every);
  }
}

// An empty textfile means no metrics file; an empty string at a node clears the top-level file for
// that node.
TEST_F(ConfigTest, MetricsForLayersTheNodeOverTheTopLevel) {
  const std::string top = dir_.Path().string() + "/korvane.prom";
  const std::string own = dir_.Path().string() + "/pve2.prom";
  const std::string layered = kValid + "metrics:\n  textfile: " + top + "\nnodes:\n  pve2:\n    metrics: {textfile: " +
                              own + "}\n  pve3:\n    metrics: {textfile: \"\"}\n";
  struct Case {
    std::string text, node, want;
  };
  const Case cases[] = {
      {kValid, "pve1", ""},
      {kValid + "metrics:\n", "pve1", ""},
      {layered, "pve1", top},
      {layered, "pve2", own},
      {layered, "pve3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " for " + c.node);
    Config cfg = mustLoad(c.text);
    auto settings = cfg.MetricsFor(c.node);
    ASSERT_TRUE(settings) << settings.error().Message();
    EXPECT_EQ(settings->Textfile, c.want);
  }
}

// The textfile's directory must exist at load, while the file itself need not. The metrics section
// knows only textfile.
TEST_F(ConfigTest, MetricsFileInADirectoryThatDoesNotExistIsRefused) {
  const std::string missing = (dir_ / "nirgends").string();
  const std::pair<std::string, std::string> cases[] = {
      {kValid + "metrics: {textfile: " + missing + "/k.prom}\n",
       "metrics: textfile: verzeichnis " + missing + " gibt es nicht"},
      {kValid + "nodes:\n  pve2:\n    metrics: {textfile: " + missing + "/k.prom}\n",
       "nodes.pve2: metrics: textfile: verzeichnis " + missing + " gibt es nicht"},
      {kValid + "metrics: {file: /tmp/k.prom}\n", "unbekannter schlüssel \"file\", erlaubt sind textfile"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto cfg = load(text);
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().Message(), ::testing::HasSubstr(want));
  }
}

// The defaults are off, pvestatd.service, a restart limit of 3 and stable_after 24h. A node's
// units list replaces the top-level list instead of adding to it, and dry_run lowers enforce to
// report.
TEST_F(ConfigTest, ServicesForLayersTheNodeOverTheTopLevelUnderDryRun) {
  const std::string layered = kValid + "services:\n  mode: enforce\n  units: [a.service, b.service]\n"
                                       "nodes:\n  pve2:\n    services:\n      units: [c.service]\n"
                                       "  pve3:\n    services: {stable_after: 36h, restart_limit: 5}\n";
  struct Case {
    std::string text, node, mode, units;
    int64_t limit;
    std::string stableAfter;
  };
  const Case cases[] = {
      {kValid, "pve1", "off", "pvestatd.service", 3, "24h0m0s"},
      {layered, "pve1", "enforce", "a.service b.service", 3, "24h0m0s"},
      {layered, "pve2", "enforce", "c.service", 3, "24h0m0s"},
      {layered, "pve3", "enforce", "a.service b.service", 5, "36h0m0s"},
      {layered + "dry_run: true\n", "pve2", "report", "c.service", 3, "24h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node + " in\n" + c.text);
    Config cfg = mustLoad(c.text);
    auto settings = cfg.ServicesFor(c.node);
    ASSERT_TRUE(settings) << settings.error().Message();
    EXPECT_EQ(settings->Mode.Text(), c.mode);
    std::string units;
    for (const auto& unit : settings->Units) units += (units.empty() ? "" : " ") + unit;
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(settings->RestartLimit, c.limit);
    EXPECT_EQ(base::FormatDuration(settings->StableAfter), c.stableAfter);
  }
  // services.json takes the state file's name in the same directory.
  EXPECT_EQ(mustLoad(kValid + "state_file: /srv/k/state.json\n").ServiceStateFile().string(), "/srv/k/services.json");
  EXPECT_EQ(mustLoad(kValid).ServiceStateFile().string(), "/var/lib/korvane/services.json");
}

// report.json takes the state file's name. The path is normalised lexically, so . and .. vanish,
// and a bare name gives a relative result.
TEST_F(ConfigTest, ReportStateFileLiesBesideTheStateFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/var/lib/korvane/report.json"},
      {"state_file: /srv/korvane/./state.json\n", "/srv/korvane/report.json"},
      {"state_file: state.json\n", "report.json"},
      {"state_file: run/../data/watch.json\n", "data/report.json"},
  };
  for (const auto& [line, want] : cases) {
    Config cfg = mustLoad(kValid + line);
    EXPECT_EQ(cfg.ReportStateFile().string(), want) << line;
  }
}

// LoadText takes the YAML text itself, yet still asks the environment for the host name.
TEST(LoadTextTest, SameAsTheFile) {
  auto cfg = LoadText("defaults: {iops: 1}\nnode: pve7\n", testEnv());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Node, "pve7");
  EXPECT_EQ(cfg->Host, "testhost");
}

}  // namespace
}  // namespace korvane::config
