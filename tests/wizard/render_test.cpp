// The configuration text: the file that Enter all the way gives, line by
// line, the sections that Answers change, and that every variant loads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"
#include "support/temp_dir.h"
#include "wizard/render.h"
#include "wizard/wizard.h"

namespace korvane::wizard {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// What askAll gives when Enter is pressed on every question.
Answers enterAllTheWay() {
  // The fields that are not set here (mail, report, rate, node, ignore) keep Answers' own
  // defaults. The expected file therefore has mail commented out, no report section and "ignore:
  // []".
  Answers a;
  a.mbpsRd = 200;
  a.mbpsWr = 150;
  a.modes = {{"io_limits", "enforce"}, {"discard", "report"},     {"ssd", "report"}, {"iothread", "report"},
             {"guest_agent", "report"}, {"startup", "report"}, {"net_rate", "off"}};
  a.vmUp = 45s;
  a.lxcUp = 10s;
  a.services = true;
  a.restartLimit = 3;
  return a;
}

// Splits on '\n' and drops the empty piece after the last break.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  // Text after the last break would be lost, so this check fails on it. For "a\nb" the result is
  // {"a"} with start 2 against size 3.
  EXPECT_EQ(start, text.size()) << "the text ends in a line break";
  return out;
}

TEST(RenderTest, EnterAllTheWayLineByLine) {
  const std::vector<std::string> want = {
      "# korvane — vom Wizard erzeugt am 2026-03-14 auf pve1",
      "#",
      "# Jeder Schlüssel ist in config.example.yaml ausführlich erklärt.",
      "# Diese Datei darf von Hand nachgebessert werden.",
      "",
      "mode: local",
      "poll_interval: 30s",
      "dry_run: false",
      "state_file: /var/lib/korvane/state.json",
      "",
      "# Greift für jeden Speicher, der unten kein eigenes Profil hat.",
      "defaults:",
      "  mbps_rd: 200",
      "  mbps_wr: 150",
      "",
      "# Auf diesem Cluster tragen diese Speicher Gastplatten:",
      "#   local-lvm",
      "#   local-zfs",
      "# Wer einen davon abweichend drosseln will, trägt ihn hier ein:",
      "#",
      "# pools:",
      "#   local-lvm:",
      "#     mbps_rd: 500",
      "#     mbps_wr: 400",
      "",
      "rules:",
      "  io_limits: enforce",
      "  discard: report",
      "  ssd: report",
      "  iothread: report",
      "  guest_agent: report",
      "  startup:",
      "    mode: report",
      "    vm:",
      "      up: 45s",
      "    lxc:",
      "      up: 10s",
      "  net_rate: off",
      "",
      "# Holt abgestürzte systemd-Dienste des Nodes wieder hoch. Proxmox",
      "# liefert seine Units ohne \"Restart=\" aus.",
      "services:",
      "  mode: enforce",
      "  units:",
      "    - pvestatd.service",
      "  restart_limit: 3",
      "  stable_after: 24h",
      "",
      "# Kein Mailserver eingerichtet — Meldungen bleiben im Protokoll.",
      "# Zum Nachrüsten:",
      "#",
      "# mail:",
      "#   to: admin@example.org",
      "#   server: mail.example.org:25",
      "",
      "# Prüfungen, die hinweisen und nichts ändern.",
      "advice:",
      "  backup_coverage:",
      "    mode: report",
      "    # Gäste, die bewusst keine Sicherung brauchen:",
      "    ignore: []",
      "  bandwidth_limits: report",
      "  replication_rate: report",
      "",
  };
  // The date and node appear only in the header line. The storages are listed as comments in the
  // order given.
  const std::string text = render("2026-03-14", "pve1", {"local-lvm", "local-zfs"}, enterAllTheWay());
  const auto got = lines(text);
  // The loop runs to the longer of both lists and writes "(none)" past a list's end. A missing or
  // extra line is then reported by its number, and the rest are still compared.
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "(none)", i < want.size() ? want[i] : "(none)") << "line " << i + 1;
  }
  EXPECT_TRUE(validate(text)) << validate(text).error().Message();
}

// change is applied to the Enter defaults and storages go to render. present must appear verbatim,
// and absent must not, unless absent is empty.
struct Variant {
  std::string name;
  std::function<void(Answers&)> change;
  std::vector<std::string> storages;
  std::string present;  // stands in the text as a whole
  std::string absent;   // does not
};

TEST(RenderTest, AnswersShapeTheirSectionsAndEveryVariantLoads) {
  const Variant variants[] = {
      {"net rate on",
       [](Answers& a) {
         // Turning net_rate on needs a rate. It is rendered as a block with mode, rate and a unit
         // comment, in place of "net_rate: off".
         a.modes["net_rate"] = "enforce";
         a.rate = 125;
       },
       {},
       "  # Die Einheit ist MB/s — eine Gigabit-Leitung sind 125.\n  net_rate:\n    mode: enforce\n    rate: 125\n\n",
       "net_rate: off"},
      {"startup off", [](Answers& a) { a.modes["startup"] = "off"; }, {},
       "  guest_agent: report\n  startup: off\n  net_rate: off\n", "    vm:"},
      {"mail and report",
       [](Answers& a) {
         // Mail values are written quoted, followed by a comment on authentication. They replace
         // the "Kein Mailserver" hint.
         a.mailServer = "mail.example.com:587";
         a.mailTo = "ops@example.com";
         a.report = true;
         a.reportEvery = 168h;
       },
       {},
       "# Gilt für den ganzen Dienst. Verlangt der Server eine Anmeldung:\n"
       "# username und password_file, das Passwort selbst in einer Datei mit\n"
       "# Modus 0600 (password_file: /etc/korvane/smtp-password), nie hier.\n"
       "mail:\n  to: \"ops@example.com\"\n  server: \"mail.example.com:587\"\n\n",
       "Kein Mailserver"},
      {"report ends the file",
       [](Answers& a) {
         a.report = true;
         // 90min is rendered as "1h30m". The report section comes last in the file.
         a.reportEvery = 90min;
       },
       {},
       "  replication_rate: report\n\n"
       "# Meldet in festem Abstand, was die Prüfungen gefunden haben.\n"
       "# \"node\" ist Pflicht: Sonst verschickt jede Instanz denselben Bericht.\n"
       "report:\n  mode: enforce\n  node: pve1\n  every: 1h30m\n",
       ""},
      {"odd delays", [](Answers& a) { a.vmUp = 90s; }, {}, "    vm:\n      up: 1m30s\n    lxc:\n      up: 10s\n", ""},
      {"ignored guests", [](Answers& a) { a.ignore = {101, 105}; }, {},
       "    mode: report\n    # Diese Gäste brauchen bewusst keine Sicherung.\n    ignore: [101, 105]\n", "ignore: []"},
      {"no storages", [](Answers&) {}, {}, "  mbps_wr: 150\n\nrules:\n", "pools"},
      {"one storage", [](Answers&) {}, {"ceph"}, "#   ceph\n# Wer", ""},
      {"no service monitor", [](Answers& a) { a.services = false; }, {}, "  net_rate: off\n\n# Kein Mailserver",
       "services:"},
  };
  for (const auto& v : variants) {
    // A fresh copy for each variant, so no change leaks into the next one.
    Answers a = enterAllTheWay();
    v.change(a);
    const std::string text = render("2026-03-14", "pve1", v.storages, a);
    EXPECT_THAT(text, HasSubstr(v.present)) << v.name;
    if (!v.absent.empty()) {
      EXPECT_THAT(text, Not(HasSubstr(v.absent))) << v.name;
    }
    // The check sits in an if-init so a failure names its variant and the loop goes on.
    if (auto loaded = validate(text); !loaded) ADD_FAILURE() << v.name << ": " << loaded.error().Message();
  }
  // the report is the last section: nothing follows it
  Answers a = enterAllTheWay();
  a.report = true;
  a.reportEvery = 168h;
  // The date "d" is not checked here. Only the file's tail is: the report section ends it.
  EXPECT_TRUE(render("d", "pve1", {}, a).ends_with("  node: pve1\n  every: 168h\n"));
}

TEST(RenderTest, AnswersThatDoNotLoadAreRefused) {
  const std::pair<std::string, std::function<void(Answers&)>> faults[] = {
      {"no delays", [](Answers& a) { a.vmUp = a.lxcUp = 0s; }},
      {"mail without recipient", [](Answers& a) { a.mailServer = "mail.example.com:25"; }},
      {"mail without port", [](Answers& a) {
         a.mailServer = "mail.example.com";
         a.mailTo = "ops@example.com";
       }},
      {"report too often", [](Answers& a) {
         a.report = true;
         a.reportEvery = 30min;
       }},
  };
  for (const auto& [name, change] : faults) {
    Answers a = enterAllTheWay();
    change(a);
    // Each of these renders without complaint, but validate must refuse the text.
    EXPECT_FALSE(validate(render("2026-03-14", "pve1", {}, a))) << name;
  }
}

// Names from the cluster or the host stay bare when they can, and whatever
// they hold, the loaded file gives them back and nothing else: a name
// cannot end its comment or its value and start a key of its own.
TEST(RenderTest, OddNamesReadBackAsTheyAre) {
  const std::pair<std::string, std::string> names[] = {
      {"pve1", "pve1"},
      {"node-2.example_x", "node-2.example_x"},
      {"123", "123"},
      {"off", "off"},
      {"null", "\"null\""},
      {"pve 1", "\"pve 1\""},
      {"-pve", "\"-pve\""},
      {"pve#1", "\"pve#1\""},
      {"pve\nmode: api", "\"pve\\nmode: api\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"ä\x7f\xc2\x85\u2028", "\"ä\\x7F\\x85\\u2028\""},
      {"\xff", "\"\\uFFFD\""},  // no UTF-8: the one thing that cannot be written as it is
  };
  // One directory for all cases: config.yaml is overwritten on each pass.
  korvane::testing::TempDir dir;
  for (const auto& [name, written] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(PlainOrQuoted(name), written);
    Answers a = enterAllTheWay();
    // The name goes into the header line, the storage comment list, the node key and the report's
    // node. Each of these spots must survive it.
    a.node = name;
    a.report = true;
    a.reportEvery = 168h;
    const auto path = dir.Write("config.yaml", render("2026-03-14", name, {name, "local-lvm"}, a));
    auto cfg = config::Load(path);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    // No unknown keys and a mode still "local" show that "pve\nmode: api" did not start a key of
    // its own.
    EXPECT_TRUE(cfg->UnknownKeys.empty());
    EXPECT_EQ(cfg->Mode, "local");
    // 0xff is written as U+FFFD, so it cannot read back equal.
    if (name == "\xff") continue;
    EXPECT_EQ(cfg->Node, name);
    // The report lookup by this node must find the report and give back the name unchanged.
    auto report = cfg->ReportFor(name);
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(report->Node, name);
  }
}

TEST(RenderTest, TextHelpers) {
  const std::pair<double, std::string> numbers[] = {{125, "125"}, {12.5, "12.5"}, {0.1, "0.1"}, {0, "0"},
                                                    {1e21, "1000000000000000000000"}};
  // trimFloat drops trailing zeros and never uses an exponent: 1e21 is written out in full digits.
  for (const auto& [number, text] : numbers) EXPECT_EQ(trimFloat(number), text);
  // An empty list text is replaced by "(keine gefunden)". Any other text passes unchanged.
  EXPECT_EQ(orNoneFound(""), "(keine gefunden)");
  EXPECT_EQ(orNoneFound("local-lvm, local-zfs"), "local-lvm, local-zfs");
}

}  // namespace
}  // namespace korvane::wizard
