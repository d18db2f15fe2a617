/*
 * Tests FlagSet, the command-line parser, through a helper. The helper registers four of the
 * program's flags, parses one argument list and captures what the parser prints. Separate tests
 * cover the accepted spellings, error messages followed by usage, the fixed values of a choice
 * flag, and help. Each parse ends with the outcome Parsed, Error or Help. The printed text is
 * compared by its first line and by fragments of the usage listing.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace korvane::cmd {
namespace {

// The fields start at the flags' defaults; Parse overwrites only those it sees, and err holds what
// it printed.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string config = "/etc/korvane/config.yaml";
  bool debug = false;
  bool sweep = false;
  std::string format = "text";
  std::string err;
};

// The flags hold pointers into p, which lives until the function returns, after Parse. The
// parser's error output is a memory stream.
Parsed parse(std::vector<std::string> args) {
  Parsed p{};
  FlagSet flags("korvane");
  flags.Text("config", &p.config, "Pfad zur Konfigurationsdatei");
  flags.Switch("debug", &p.debug, "ausführliche Protokollierung");
  flags.Switch("sweep", &p.sweep, "einmalig alle vorhandenen VMs anpassen und beenden");
  flags.Choice("format", &p.format, kOutputFormats, "Ausgabe von -check: text, json oder plugin");
  // open_memstream allocates buf and updates buf and len on flush or close, so they are read only
  // after fclose; the buffer is then freed.
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* err = open_memstream(&buf, &len);
  p.outcome = flags.Parse(args, err);
  std::fclose(err);
  p.err.assign(buf, len);
  std::free(buf);
  return p;
}

// Flags take one or two dashes and a value after = or as the next argument. Switches accept forms
// such as true, 0 and T. A bare -- is accepted.
TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool debug;
    bool sweep;
  };
  // -config= sets the text to empty instead of failing.
  const Case cases[] = {
      {{}, "/etc/korvane/config.yaml", false, false},
      {{"-config", "/x.yaml"}, "/x.yaml", false, false},
      {{"-config=/x.yaml"}, "/x.yaml", false, false},
      {{"--config", "/x.yaml", "--debug"}, "/x.yaml", true, false},
      {{"-config="}, "", false, false},
      {{"-debug=true", "-sweep=false"}, "/etc/korvane/config.yaml", true, false},
      {{"-debug=0", "-sweep=T"}, "/etc/korvane/config.yaml", false, true},
      {{"-sweep", "--"}, "/etc/korvane/config.yaml", false, true},
      // a text flag takes the next argument even when it looks like a flag or a word
      {{"-config", "-debug"}, "-debug", false, false},
      {{"-config", "check"}, "check", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    // Each accepted form prints nothing at all.
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Parsed);
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.debug, c.debug);
    EXPECT_EQ(p.sweep, c.sweep);
    EXPECT_EQ(p.err, "");
  }
}

// Every error prints a one-line message followed by the usage listing. The listing shows each flag
// with its help text and, for a text flag, its type and default.
TEST(FlagSet, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // --dry=1 is reported as -dry with one dash and without the value, while three dashes are a bad
  // spelling. A stray word that matches a flag name, even after -- or behind an em dash, gets a
  // hint. Sweep in capitals gets none, so the hint matches names exactly.
  const Case cases[] = {
      {{"-dry"}, "unbekannte option: -dry"},
      {{"--dry=1"}, "unbekannte option: -dry"},
      {{"-config"}, "-config braucht einen wert"},
      {{"-debug=vielleicht"}, "ungültiger wert \"vielleicht\" für -debug: erwartet true oder false"},
      {{"---debug"}, "ungültige flag-schreibweise: ---debug"},
      // no argument but flags: a stray word would leave the program in another mode
      {{"sweep"}, "unerwartetes argument \"sweep\" (gemeint: -sweep?)"},
      {{"-debug", "extra", "-sweep"}, "unerwartetes argument \"extra\""},
      {{"-sweep", "--", "-debug"}, "unerwartetes argument \"-debug\" (gemeint: -debug?)"},
      {{"\u2014debug"}, "unerwartetes argument \"\u2014debug\" (gemeint: -debug?)"},
      {{"-"}, "unerwartetes argument \"-\""},
      {{"Sweep"}, "unerwartetes argument \"Sweep\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Error);
    // Only the first line is the message; the usage follows it.
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.message);
    EXPECT_NE(p.err.find("  -config text\n    \tPfad zur Konfigurationsdatei (vorgabe \"/etc/korvane/config.yaml\")\n"),
              std::string::npos);
    EXPECT_NE(p.err.find("  -sweep\n    \teinmalig alle vorhandenen VMs anpassen und beenden\n"), std::string::npos);
  }
}

// The choice flag takes exactly text, json or plugin; an empty value and a value in other letter
// case are refused like any other.
TEST(FlagSet, AChoiceTakesOnlyItsValues) {
  const std::pair<std::vector<std::string>, std::string> accepted[] = {
      {{}, "text"}, {{"-format", "json"}, "json"}, {{"-format=plugin"}, "plugin"}, {{"--format", "text"}, "text"}};
  for (const auto& [args, format] : accepted) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Parsed p = parse(args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Parsed);
    EXPECT_EQ(p.format, format);
    // OutputFormatNamed maps each accepted text to its enum value.
    EXPECT_EQ(OutputFormatNamed(p.format), format == "json"     ? OutputFormat::JSON
                                           : format == "plugin" ? OutputFormat::Plugin
                                                                : OutputFormat::Text);
  }
  // The usage listing shows the choice flag as text, with its default.
  for (const std::string value : {"xml", "", "JSON"}) {
    SCOPED_TRACE(value);
    Parsed p = parse({"-format", value});
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Error);
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')),
              "ungültiger wert \"" + value + "\" für -format: erwartet text, json oder plugin");
    EXPECT_NE(p.err.find("  -format text\n    \tAusgabe von -check: text, json oder plugin (vorgabe \"text\")\n"),
              std::string::npos);
  }
}

// Help has an outcome of its own, distinct from Error, though it writes to the same stream.
TEST(FlagSet, HelpPrintsUsageOnly) {
  for (const std::string arg : {"-h", "-help", "--help"}) {
    Parsed p = parse({arg});
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Help);
    // rfind starting at position 0 tests for a prefix.
    EXPECT_EQ(p.err.rfind("Aufruf von korvane:\n", 0), 0u) << p.err;
  }
}

}  // namespace
}  // namespace korvane::cmd
