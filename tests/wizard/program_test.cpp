// korvane -wizard as an administrator meets it on a fresh node: the real
// binary against pvesim's pvesh, with piped input and on a terminal, and the
// written file then used unchanged by -check and -sweep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <utility>
#include <vector>

#include "config/config.h"
#include "proxmox/client.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/sim_server.h"
#include "support/temp_dir.h"
#include "wizard/render.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The node this machine is to the program: the host name up to its first dot.
std::string ownNode() {
  auto host = config::SystemHostname();
  return host ? config::NodeName(*host) : std::string();
}

// The small cluster with this machine in the place of pve1, so the node the
// wizard and the service find themselves on is one the cluster knows.
fs::path scenarioOnThisNode(const TempDir& dir) {
  std::string text = ReadFile(SmallScenario());
  for (size_t at = text.find("pve1"); at != std::string::npos; at = text.find("pve1", at + 1)) {
    text.replace(at, 4, ownNode());
  }
  return dir.Write("cluster.json", text);
}

// The text between two markers of the output; empty when they are missing.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t start = text.find(from);
  if (start == std::string::npos) return "";
  const size_t end = text.find(to, start + from.size());
  return end == std::string::npos ? "" : text.substr(start + from.size(), end - start - from.size());
}

// Each answer on a line of its own.
std::string AnswersOf(const std::vector<std::string>& answers) {
  std::string text;
  for (const auto& answer : answers) text += answer + "\n";
  return text;
}

fs::perms permsOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// The small cluster with nodes named so that this machine is none of them.
fs::path scenarioOfOtherNodes(const TempDir& dir) {
  std::string text = ReadFile(SmallScenario());
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"pve1", "nodea"}, {"pve2", "nodeb"}, {"pve3", "nodec"}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) text.replace(at, 4, to);
  }
  return dir.Write("cluster.json", text);
}

using Scenario = fs::path (*)(const TempDir&);

class WizardProgram : public ::testing::Test {
 protected:
  explicit WizardProgram(Scenario scenario = scenarioOnThisNode) : sim_(options(dir_, scenario)) {}

  static SimServer::Options options(const TempDir& dir, Scenario scenario) {
    SimServer::Options o;
    o.scenario = scenario(dir);
    return o;
  }

  void SetUp() override {
    ASSERT_TRUE(proxmox::ValidNodeName(ownNode())) << "this machine's host name is no node name: " << ownNode();
  }

  std::string path() const { return (dir_ / "etc" / "korvane" / "config.yaml").string(); }
  std::vector<std::string> env() const {
    return {"PATH=" + PveshBinary().parent_path().string() + ":/usr/bin:/bin", "PVESIM_URL=" + sim_.URL(),
            std::string("PVESIM_TOKEN=") + kToken, "TZ=UTC"};
  }
  // The wizard with its input through a pipe that ends after input.
  ProcessResult piped(const std::string& input) const {
    return RunProcess({.argv = {"/bin/sh", "-c", "printf '%s' \"$1\" | \"$0\" -wizard -config \"$2\"",
                                KorvaneBinary(), input, path()},
                       .env = env()});
  }
  ProcessResult korvane(const std::string& flag) const {
    return RunProcess({.argv = {KorvaneBinary(), flag, "-config", path()}, .env = env()});
  }
  // The error line is a terminal's, not the journal's.
  Command onTerminal() const {
    return {.argv = {KorvaneBinary(), "-wizard", "-config", path()}, .env = env(), .unsetEnv = {"JOURNAL_STREAM"}};
  }

  TempDir dir_;
  SimServer sim_;
};

TEST_F(WizardProgram, EnterAllTheWayWritesWhatCheckAndSweepThenUse) {
  const ProcessResult wizard = piped("");
  ASSERT_EQ(wizard.status, 0) << wizard.err;
  EXPECT_EQ(wizard.err, "");
  EXPECT_THAT(wizard.out, HasSubstr("Gefunden auf " + ownNode() + ":\n"
                                    "  Speicher mit Gastplatten: ceph-rbd, local-lvm\n"
                                    "  Gäste im Cluster:         5\n"
                                    "  davon ohne Sicherung:     2\n"));
  EXPECT_THAT(wizard.out, HasSubstr("  VM        101    db01\n  Container 200    dns01\n"));

  // the file is the one shown, made on this node today, and loads
  const std::string file = ReadFile(path());
  EXPECT_EQ(between(wizard.out, "\n--- erzeugte Konfiguration ---\n", "--- Ende ---\n"), file);
  EXPECT_TRUE(std::regex_search(file, std::regex("^# korvane — vom Wizard erzeugt am \\d{4}-\\d\\d-\\d\\d auf " +
                                                 ownNode() + "\n")))
      << file;
  EXPECT_THAT(file, HasSubstr("#   ceph-rbd\n#   local-lvm\n"));
  auto cfg = config::Load(path());
  ASSERT_TRUE(cfg) << cfg.error().Message();

  // the first look is what -check prints with the written file
  const ProcessResult check = korvane("-check");
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.out, StartsWith("4 Befund(e):\n"));
  EXPECT_THAT(wizard.out, EndsWith("Geschrieben nach " + path() + "\n\n--- Erster Blick auf den Cluster ---\n" +
                                   check.out));

  // the sweep applies the wizard's rules: the limits written, the rest reported
  const ProcessResult sweep = korvane("-sweep");
  EXPECT_EQ(sweep.status, 0) << sweep.err;
  EXPECT_THAT(sweep.out, HasSubstr("msg=\"durchlauf abgeschlossen\" geprüft=3 angepasst=3 fehlgeschlagen=0\n"));
  EXPECT_EQ(sim_.Get("/nodes/" + ownNode() + "/qemu/100/config")["scsi0"],
            "local-lvm:vm-100-disk-0,iothread=1,mbps_rd=200,mbps_wr=150,size=32G");
}

TEST_F(WizardProgram, NoToWritingLeavesNoFileAndAHint) {
  const ProcessResult wizard = piped(std::string(16, '\n') + "n\n");
  EXPECT_EQ(wizard.status, 0);
  EXPECT_THAT(wizard.out, EndsWith("schreiben? (J/n): Nichts geschrieben.\n"));
  EXPECT_EQ(wizard.err, "Hinweis: die geschriebene Konfiguration ließ sich nicht erneut laden: konfiguration "
                        "lesen: open " + path() + ": no such file or directory\n");
  EXPECT_FALSE(fs::exists(path()));
}

// A person at the terminal: a refused answer and its hint, answers of their
// own, an existing file replaced, and the first look afterwards.
TEST_F(WizardProgram, OnATerminal) {
  dir_.Write("etc/korvane/config.yaml", "mode: api\n", fs::perms(0600));
  Terminal t(onTerminal());
  ASSERT_TRUE(t.Expect("Dauerrate lesen (MB/s) [200]: ")) << t.Screen();
  t.Type("-1\r");
  ASSERT_TRUE(t.Expect("-1\n  bitte eine ganze zahl ab 0\nDauerrate lesen (MB/s) [200]: ")) << t.Screen();
  t.Type("250\r");
  const std::pair<std::string, std::string> dialogue[] = {
      {"Dauerrate schreiben (MB/s) [150]: ", ""},
      {"IO-Begrenzung aus den Profilen (off/report/enforce) [enforce]: ", ""},
      {"Gelöschte Blöcke zurückgeben (discard) (off/report/enforce) [report]: ", "enforce"},
      {"Platte als SSD kennzeichnen (off/report/enforce) [report]: ", ""},
      {"Eigener Thread je Platte (iothread) (off/report/enforce) [report]: ", ""},
      {"QEMU-Gast-Agenten erlauben (off/report/enforce) [report]: ", ""},
      {"Start nach Neustart staffeln (off/report/enforce) [report]: ", ""},
      {"  Abstand nach einer VM [45s]: ", "1m"},
      {"  Abstand nach einem Container [10s]: ", ""},
      {"Durchsatz je Netzwerkkarte begrenzen (off/report/enforce) [off]: ", ""},
      {"Abgestürzte Dienste wieder hochholen? (J/n): ", ""},
      {"  Neustarts je Dienst, dann ist Schluss [3]: ", "5"},
      {"Mailserver als host:port (leer = keiner): ", "mail.example.com:25"},
      {"  Empfänger: ", "ops@example.com"},
      {"Bericht einschalten? (J/n): ", ""},
      {"  Abstand [168h]: ", "24h"},
      {"Nummern (leer = alle sollen gemeldet werden): ", "200"},
      {"schreiben? (J/n): ", ""},
  };
  for (const auto& [question, answer] : dialogue) {
    ASSERT_TRUE(t.Expect(question)) << question << "\n" << t.Screen();
    t.Type(answer + "\r");
  }
  EXPECT_TRUE(t.Expect("Bisherige Konfiguration gesichert nach " + path() + ".vor-wizard\n"
                       "Geschrieben nach " + path() + "\n\n--- Erster Blick auf den Cluster ---\n"))
      << t.Screen();
  EXPECT_EQ(t.Wait(), 0) << t.Screen();

  const std::string file = ReadFile(path());
  for (const std::string line : {"  mbps_rd: 250\n", "  discard: enforce\n", "    vm:\n      up: 1m\n",
                                 "  restart_limit: 5\n", "mail:\n  to: \"ops@example.com\"\n  server: \"mail.example.com:25\"\n",
                                 "    ignore: [200]\n"}) {
    EXPECT_THAT(file, HasSubstr(line));
  }
  EXPECT_THAT(file, EndsWith("  node: " + wizard::PlainOrQuoted(ownNode()) + "\n  every: 24h\n"));
  EXPECT_EQ(ReadFile(path() + ".vor-wizard"), "mode: api\n");
  EXPECT_EQ(permsOf(path() + ".vor-wizard"), fs::perms(0600));
  // the ignored guest is no finding any more
  const std::string look = t.Screen().substr(t.Screen().find("--- Erster Blick"));
  EXPECT_THAT(look, HasSubstr("  - VM 101 (db01) auf " + ownNode() + "\n"));
  EXPECT_THAT(look, Not(HasSubstr("dns01")));
}

// Ctrl-C at the last question, whose default is to write: the wizard ends
// with its error line, and the file stays as it was.
TEST_F(WizardProgram, CtrlCWritesNothing) {
  dir_.Write("etc/korvane/config.yaml", "mode: api\n");
  Terminal t(onTerminal());
  t.Type(std::string(16, '\r'));  // typed ahead, as the terminal keeps them
  ASSERT_TRUE(t.Expect("schreiben? (J/n): ")) << t.Screen();
  t.Type("\x03");
  EXPECT_EQ(t.Wait(), 1) << t.Screen();
  const std::string screen = t.Screen();
  EXPECT_TRUE(std::regex_search(screen, std::regex("schreiben\\? \\(J/n\\): \\^C\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                   "ERROR dienst beendet fehler=\"einrichtung abgebrochen\"\n$")))
      << screen;
  EXPECT_EQ(ReadFile(path()), "mode: api\n");
  EXPECT_FALSE(fs::exists(path() + ".vor-wizard"));
}

// Ctrl-D at the second question: the person wants out, not every default.
TEST_F(WizardProgram, CtrlDAtATerminalWritesNothing) {
  dir_.Write("etc/korvane/config.yaml", "mode: api\n");
  Terminal t(onTerminal());
  ASSERT_TRUE(t.Expect("Dauerrate lesen (MB/s) [200]: ")) << t.Screen();
  t.Type("\r");
  ASSERT_TRUE(t.Expect("Dauerrate schreiben (MB/s) [150]: ")) << t.Screen();
  t.Type("\x04");
  EXPECT_EQ(t.Wait(), 1) << t.Screen();
  const std::string screen = t.Screen();
  EXPECT_TRUE(std::regex_search(screen, std::regex("\\[150\\]: (\\^D)?\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                   "ERROR dienst beendet fehler=\"einrichtung abgebrochen\"\n$")))
      << screen;
  EXPECT_EQ(ReadFile(path()), "mode: api\n");
  EXPECT_FALSE(fs::exists(path() + ".vor-wizard"));
}

// Each question refuses at once what the file's validation would refuse,
// with the reason, and asks again; the file then loads. The answers go in
// through a pipe, so the hint stands right behind the question.
TEST_F(WizardProgram, EachQuestionRefusesWhatTheConfigurationWouldRefuse) {
  struct Case {
    std::vector<std::string> answers;  // the first ones; Enter for the rest
    std::string question;
    std::string hint;
  };
  const std::vector<std::string> toStartup(8, "");  // up to the delay after a VM
  auto after = [](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {after(toStartup, {"1.5s", "2s"}), "  Abstand nach einer VM [45s]: ", "bitte ganze sekunden wie \"45s\""},
      {after(toStartup, {"500ms", "1s"}), "  Abstand nach einer VM [45s]: ", "up für qemu ist zu klein"},
      {after(toStartup, {"0", "0", "5s"}), "  Abstand nach einem Container [10s]: ",
       "up fehlt: ohne abstand für wenigstens eine gastart täte die regel nichts"},
      {after(toStartup, {"", "", "report", "0", "125"}), "  Rate (MB/s) [125]: ",
       "rate fehlt: ohne begrenzung für wenigstens eine gastart täte die regel nichts"},
      {after(toStartup, {"", "", "", "", "0", "2"}), "  Neustarts je Dienst, dann ist Schluss [3]: ",
       "restart_limit muss mindestens 1 sein, ist 0"},
      {after(toStartup, {"", "", "", "", "", "mail.example.com", "mail.example.com:25", "ops@example.com"}),
       "Mailserver als host:port (leer = keiner): ", "server \"mail.example.com\" hat keinen port"},
      {after(toStartup, {"", "", "", "", "", "mail.example.com:25", "", "ops@example.com"}), "  Empfänger: ",
       "mail ist nur halb eingerichtet, es fehlt: to"},
      {after(toStartup, {"", "", "", "", "", "", "j", "30m", "24h"}), "  Abstand [168h]: ",
       "every muss mindestens 1h sein, ist 30m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question + c.hint);
    fs::remove(path());
    const ProcessResult wizard = piped(AnswersOf(c.answers) + std::string(8, '\n'));
    ASSERT_EQ(wizard.status, 0) << wizard.out << wizard.err;
    const size_t asked = wizard.out.find(c.question);
    ASSERT_NE(asked, std::string::npos) << wizard.out;
    const std::string rest = wizard.out.substr(asked + c.question.size());
    const std::string hintLine = rest.substr(0, rest.find('\n'));
    EXPECT_THAT(hintLine, StartsWith("  "));
    EXPECT_THAT(hintLine, HasSubstr(c.hint));
    EXPECT_THAT(rest.substr(hintLine.size() + 1), StartsWith(c.question)) << "asked again";
    auto cfg = config::Load(path());
    EXPECT_TRUE(cfg) << cfg.error().Message() << "\n" << wizard.out;
  }
}

class WizardOnAForeignNode : public WizardProgram {
 protected:
  WizardOnAForeignNode() : WizardProgram(scenarioOfOtherNodes) {}
};

// The host's name is no node of the cluster: the wizard asks which one this
// is and writes it, and the sweep's node check then passes.
TEST_F(WizardOnAForeignNode, AsksForTheNodeAndWritesIt) {
  ASSERT_NE(ownNode(), "nodea");
  ASSERT_NE(ownNode(), "nodeb");
  ASSERT_NE(ownNode(), "nodec");
  const ProcessResult wizard = piped("pve9\nnodeb\n");
  ASSERT_EQ(wizard.status, 0) << wizard.out << wizard.err;
  EXPECT_THAT(wizard.out, HasSubstr("Hinweis: " + ownNode() + " ist kein Node dieses Clusters (Nodes: nodea, nodeb, nodec).\n"
                                    "Welcher Node ist dieser? (nodea/nodeb/nodec) [nodea]:   bitte nodea, nodeb, nodec\n"
                                    "Welcher Node ist dieser? (nodea/nodeb/nodec) [nodea]: Gefunden auf nodeb:\n"));
  const std::string file = ReadFile(path());
  EXPECT_THAT(file, HasSubstr("\nnode: nodeb\n"));
  EXPECT_THAT(file, HasSubstr(" auf nodeb\n"));

  const ProcessResult sweep = korvane("-sweep");
  EXPECT_EQ(sweep.status, 0) << sweep.err;
  EXPECT_THAT(sweep.out, HasSubstr("geprüft=2 "));
}

}  // namespace
}  // namespace korvane::testing
