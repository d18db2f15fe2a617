// Runs the built program as a user would and checks its streams and exit status.
#include <gtest/gtest.h>

#include <regex>

#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace korvane::testing {
namespace {

// Runs the built binary with the given arguments, its path put in front as argv[0].
ProcessResult korvane(std::vector<std::string> args) {
  args.insert(args.begin(), KorvaneBinary());
  return RunProcess({.argv = args});
}

// A failure is exactly one stderr line: a log timestamp, ERROR, a fixed message and the cause in
// fehler="…", captured as group 1.
const std::regex kFailureLine(R"re(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ERROR dienst beendet fehler="(.*)"\n$)re");

// -version prints the same line whether the configuration file is missing or broken.
TEST(Program, VersionIgnoresConfiguration) {
  TempDir dir;
  for (const std::string& path : {std::string("/nonexistent/korvane.yaml"), dir.Write("broken.yaml", "a: [\n").string()}) {
    ProcessResult r = korvane({"-config", path, "-version"});
    EXPECT_EQ(r.out, "korvane 0.8.0 (Build 67, 2026-09-18T21:24:55Z)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// An unknown flag exits with 2 and writes the message and the usage only to stderr, while help
// exits with 0.
TEST(Program, UnknownFlagExitsTwoWithUsage) {
  ProcessResult r = korvane({"-dry"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("-dry"), std::string::npos);
  EXPECT_NE(r.err.find("Pfad zur Konfigurationsdatei"), std::string::npos);
  EXPECT_EQ(korvane({"-h"}).status, 0);
}

TEST(Program, BadConfigurationEndsWithOneFailureLine) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string prefix;
  };
  // Each stage has its own prefix: reading the file, YAML parsing with a line number, and
  // validation, which an empty file fails for lack of defaults.
  const Case cases[] = {
      {"/nonexistent/korvane.yaml", "konfiguration lesen: "},
      {dir.Write("syntax.yaml", "defaults: {iops: 100\n").string(), "konfiguration auswerten: zeile "},
      {dir.Write("type.yaml", "defaults:\n  iops: viel\n").string(), "konfiguration auswerten: zeile 2"},
      {dir.Write("empty.yaml", "").string(), "defaults fehlt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ProcessResult r = korvane({"-config", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, kFailureLine)) << r.err;
    // Only the start of the cause is fixed; paths and parser detail follow it.
    EXPECT_EQ(m[1].str().rfind(c.prefix, 0), 0u) << m[1].str();
  }
}

}  // namespace
}  // namespace korvane::testing
