// Runs the built program as a user would and checks its streams and exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "exec/run.h"

namespace {

struct Ran {
  std::string out, err, status;
};

Ran korvane(std::vector<std::string> args) {
  auto o = korvane::exec::Run({}, KORVANE_BINARY, args);
  return {o.out, o.err, o.failure ? o.failure->Message() : "exit status 0"};
}

std::filesystem::path tempFile(const std::string& name, const std::string& content) {
  auto dir = std::filesystem::temp_directory_path() / ("korvane-cmd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  std::ofstream(path) << content;
  return path;
}

const std::regex kFailureLine(R"re(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ERROR dienst beendet fehler="(.*)"\n$)re");

TEST(Program, VersionIgnoresConfiguration) {
  for (const std::string& path : std::vector<std::string>{"/nonexistent/korvane.yaml", tempFile("broken.yaml", "a: [\n").string()}) {
    Ran r = korvane({"-config", path, "-version"});
    EXPECT_EQ(r.out, "korvane 0.8.0 (Build 67, 2026-09-18T21:24:55Z)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, "exit status 0");
  }
}

TEST(Program, UnknownFlagExitsTwoWithUsage) {
  Ran r = korvane({"-dry"});
  EXPECT_EQ(r.status, "exit status 2");
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("-dry"), std::string::npos);
  EXPECT_NE(r.err.find("Pfad zur Konfigurationsdatei"), std::string::npos);
  EXPECT_EQ(korvane({"-h"}).status, "exit status 0");
}

TEST(Program, BadConfigurationEndsWithOneFailureLine) {
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {"/nonexistent/korvane.yaml", "konfiguration lesen: "},
      {tempFile("syntax.yaml", "defaults: {iops: 100\n").string(), "konfiguration auswerten: zeile "},
      {tempFile("type.yaml", "defaults:\n  iops: viel\n").string(), "konfiguration auswerten: zeile 2"},
      {tempFile("empty.yaml", "").string(), "defaults fehlt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Ran r = korvane({"-config", c.path});
    EXPECT_EQ(r.status, "exit status 1");
    EXPECT_EQ(r.out, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, kFailureLine)) << r.err;
    EXPECT_EQ(m[1].str().rfind(c.prefix, 0), 0u) << m[1].str();
  }
}

}  // namespace
