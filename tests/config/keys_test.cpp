// What the loader derives beyond the keys themselves: the own node's name,
// the keys it passes over, and the API's CA file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"

namespace korvane::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The host is captured by value, so the returned callable does not depend on the argument's
// lifetime.
Environment hostEnv(std::string host) {
  return Environment{[host] { return base::Result<std::string>(host); },
                     [](const std::string&) { return std::string(); }};
}

// kValid is the smallest text these tests load successfully. kAPI switches to mode api with url,
// token_id and token_secret, which here is enough for the load to succeed.
const std::string kValid = "defaults: {iops: 500}\n";
const std::string kAPI =
    "mode: api\napi: {url: \"https://127.0.0.1:8006\", token_id: \"k@pve!t\", token_secret: \"s\"}\n";

// NodeName keeps what stands before the first dot: "pve1." becomes "pve1", a host without a dot
// stays whole, and an empty host stays empty.
TEST(NodeNameTest, CutAtTheFirstDot) {
  struct Case {
    std::string host, node;
  } cases[] = {{"pve1", "pve1"}, {"pve1.example.com", "pve1"}, {"pve1.", "pve1"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(NodeName(c.host), c.node) << c.host;
}

// In mode local the loader fills Node from the host cut at its first dot, while Host keeps the
// whole name. In mode api Node stays empty and only MonitoredNode derives the short name. A node
// set in the file is kept whole, dot included.
TEST(NodeNameTest, HostWithDomainGivesTheNodeButKeepsTheWholeHost) {
  auto cfg = LoadText(kValid, hostEnv("pve1.example.com"));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Node, "pve1");  // only_own_node is the default in mode local
  EXPECT_EQ(cfg->MonitoredNode(), "pve1");
  EXPECT_EQ(cfg->Host, "pve1.example.com");  // the default mail sender uses it whole

  // Without only_own_node the node stays empty and only MonitoredNode derives it.
  auto api = LoadText(kValid + kAPI, hostEnv("pve1.example.com"));
  ASSERT_TRUE(api) << api.error().Message();
  EXPECT_EQ(api->Node, "");
  EXPECT_EQ(api->MonitoredNode(), "pve1");

  // A configured node is taken as written.
  auto named = LoadText(kValid + "node: pve7.lab\n", hostEnv("pve1.example.com"));
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->Node, "pve7.lab");
}

// Keys outside the strict sections do not stop the load. Each is recorded as its dotted path from
// the document root, in the order it appears in the file, including keys nested under a rule's vm
// or lxc record and under nodes. A quoted key is recorded without its quotes, and a known key with
// an empty mapping, such as pools, is not listed.
TEST(UnknownKeysTest, EveryLenientPlaceWithItsPathInDocumentOrder) {
  auto cfg = LoadText(R"(telemetry: 10s
defaults: {iops: 500}
poll_interval: 45s
colour: true
rules:
  startup: {mode: report, up: 30s, lxc: {grace_period: 10s}}
api:
  url: https://pve1:8006
  proxy: http://proxy:3128
  verify_hostname: true
nodes:
  pve2:
    labels:
      discard: enforce
    rules:
      ssd: report
      net_rate: {mode: report, rate: 100, vm: {burst: 10}}
  pve3:
    pools: {}
"future": {a: 1}
)",
                      hostEnv("pve1"));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->UnknownKeys,
            (std::vector<std::string>{"telemetry", "colour", "rules.startup.lxc.grace_period", "api.proxy",
                                      "api.verify_hostname", "nodes.pve2.labels", "nodes.pve2.rules.net_rate.vm.burst",
                                      "future"}));
  // The rest of the file counts.
  EXPECT_EQ(cfg->PollInterval, base::Seconds(45));
}

// A clean file records no unknown keys. A rule's own options stay strict: an unknown option under
// discard fails the whole load instead of being listed.
TEST(UnknownKeysTest, NoneInACleanFileAndSectionsStayStrict) {
  auto clean = LoadText(kValid + "nodes: {pve2: {rules: {ssd: report}}}\n", hostEnv("pve1"));
  ASSERT_TRUE(clean) << clean.error().Message();
  EXPECT_TRUE(clean->UnknownKeys.empty());

  auto strict = LoadText(kValid + "rules: {discard: {mode: enforce, pool: [a]}}\n", hostEnv("pve1"));
  ASSERT_FALSE(strict);
  EXPECT_THAT(strict.error().Message(), HasSubstr("unbekannte option \"pool\""));
}

// ca_file is checked during the load. A file holding a PEM certificate block is accepted and its
// path stored as written. A missing path, a file without PEM content, and a directory each fail,
// with a message that starts with api.ca_file, the quoted path and the cause. For the directory,
// only the prefix up to "nicht lesbar: " is fixed.
TEST(CAFileTest, ReadablePEMIsTakenOtherwiseRefusedAtLoad) {
  testing::TempDir dir;
  const auto pem = dir.Write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const auto notPEM = dir.Write("ca.der", std::string("\x30\x82\x01\x0a", 4));
  const auto missing = dir / "none.pem";

  auto ok = LoadText(kValid + "mode: api\napi: {url: \"https://127.0.0.1:8006\", token_id: \"k@pve!t\", token_secret: "
                                       "\"s\", ca_file: " + pem.string() + "}\n",
                     hostEnv("pve1"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->API.CAFile, pem.string());

  struct Case {
    std::string path, cause;
  } cases[] = {
      {missing.string(), "nicht lesbar: datei nicht gefunden"},
      {notPEM.string(), "enthält kein zertifikat im PEM-format"},
      {dir.Path().string(), "nicht lesbar: "},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(kValid + "mode: api\napi: {url: \"https://127.0.0.1:8006\", token_id: \"k@pve!t\", "
                                 "token_secret: \"s\", ca_file: \"" + c.path + "\"}\n",
                        hostEnv("pve1"));
    ASSERT_FALSE(cfg) << c.path;
    EXPECT_THAT(cfg.error().Message(), StartsWith("api.ca_file \"" + c.path + "\" " + c.cause)) << c.path;
  }
}

}  // namespace
}  // namespace korvane::config
