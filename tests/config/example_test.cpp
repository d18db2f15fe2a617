// config.example.yaml is the users' reference: it must load as it stands and
// name every key that decoding accepts.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "advice/advice.h"
#include "advice/checks.h"
#include "config/config.h"
#include "limits/limits.h"
#include "rules/records.h"
#include "rules/rules.h"
#include "support/files.h"

namespace korvane::config {
namespace {

const std::string kExample = std::string(KORVANE_SOURCE_DIR) + "/config.example.yaml";

Environment testEnv() {
  return Environment{[] { return base::Result<std::string>("pve1"); },
                     [](const std::string&) { return std::string(); }};
}

// Every key that the loader or a section decoder reads, from their own declarations.
std::set<std::string> acceptedKeys() {
  std::set<std::string> keys;
  auto add = [&](const std::vector<std::string>& names) { keys.insert(names.begin(), names.end()); };
  Config cfg;
  API api;
  NodeSettings node;
  add(decode::OptionNames(cfg));
  add(decode::OptionNames(api));
  add(decode::OptionNames(node));
  mail::Settings mail;
  add(decode::OptionNames(mail));
  report::Settings report;
  add(decode::OptionNames(report));
  services::Settings services;
  add(decode::OptionNames(services));
  metrics::Settings metrics;
  add(decode::OptionNames(metrics));
  add(rules::Names());
  add(advice::Names());
  auto set = rules::Build({}, {});
  EXPECT_TRUE(set) << set.error().Message();
  if (set) {
    for (const auto& rule : set->Rules()) {
      auto* declared = dynamic_cast<rules::Base*>(rule.get());
      EXPECT_NE(declared, nullptr) << rule->Name();
      if (declared) add(declared->optionNames());
    }
  }
  // The advice checks' own options, such as ignore and max_percent.
  auto checks = advice::Build({}, {});
  EXPECT_TRUE(checks) << checks.error().Message();
  if (checks) {
    for (const auto& check : checks->Checks()) {
      auto* declared = dynamic_cast<advice::Base*>(check.get());
      EXPECT_NE(declared, nullptr) << check->Name();
      if (declared) add(declared->optionNames());
    }
  }
  return keys;
}

TEST(ExampleConfigTest, LoadsWithoutUnknownKeys) {
  auto cfg = Load(kExample, testEnv());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->UnknownKeys.empty()) << cfg->UnknownKeys.front();
}

TEST(ExampleConfigTest, NamesEveryAcceptedKey) {
  const std::string text = korvane::testing::ReadFile(kExample);
  // A key stands as "key:" at the start of a line, after blanks or a comment sign.
  for (const auto& key : acceptedKeys()) {
    const std::regex written("(^|\\n)[ #]*" + key + ":");
    EXPECT_TRUE(std::regex_search(text, written)) << "config.example.yaml does not name " << key;
  }
  // The profile keys are listed in the text about profiles.
  for (const auto& key : limits::Keys()) {
    const std::regex listed("[ ,]" + key + "[,.:\\n]");
    EXPECT_TRUE(std::regex_search(text, listed)) << "config.example.yaml does not name the limit " << key;
  }
}

}  // namespace
}  // namespace korvane::config
