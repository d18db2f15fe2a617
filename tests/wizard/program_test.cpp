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

fs::perms permsOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

class WizardProgram : public ::testing::Test {
 protected:
  WizardProgram() : sim_(options(dir_)) {}

  static SimServer::Options options(const TempDir& dir) {
    SimServer::Options o;
    o.scenario = scenarioOnThisNode(dir);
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
                                 "  restart_limit: 5\n", "mail:\n  to: ops@example.com\n  server: mail.example.com:25\n",
                                 "    ignore: [200]\n"}) {
    EXPECT_THAT(file, HasSubstr(line));
  }
  EXPECT_THAT(file, EndsWith("  node: " + ownNode() + "\n  every: 24h\n"));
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

}  // namespace
}  // namespace korvane::testing
