// The wizard's flow against an in-memory cluster: what it shows, what the
// answers make of the file, proving, writing with a backup, Ctrl-C, and the
// first look afterwards.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "support/fake_client.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "base/text.h"
#include "wizard/helpers.h"
#include "wizard/wizard.h"

namespace korvane::wizard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::FakeClient;
using korvane::testing::ReadFile;
using korvane::testing::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Noon UTC: the same day in every zone people run clusters in.
base::Time fixedDay() { return base::Clock::from_time_t(1773489600); }  // 2026-03-14 12:00:00 UTC

fs::perms permsOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// The names in a directory.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// While it lives, no file of the process grows past limit bytes: a write
// beyond fails with "file too large" instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) : oldHandler_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    const rlimit lower{limit, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  sighandler_t oldHandler_;
  rlimit old_{};
};

class WizardTest : public ::testing::Test {
 protected:
  WizardTest() {
    cluster.storages = {{"local", "dir", "iso,vztmpl,backup"},
                        {"local-zfs", "zfspool", "images,rootdir"},
                        {"local-lvm", "lvmthin", "rootdir,images"}};
    cluster.addGuest(100, "pve1", proxmox::kQemu, {}, "web01");
    cluster.addGuest(101, "pve1", proxmox::kQemu, {}, "db01");
    cluster.addGuest(200, "pve2", proxmox::kLxc, {}, "dns01");
  }

  // One run with the given input; its output in out_.
  base::Status run(std::string_view input, std::stop_token stop = {}) {
    Input in(input);
    Wizard w(cluster, "pve1", in.fd(), out.file(), fixedDay);
    return w.Run(stop, path());
  }
  std::string path() const { return (dir / "etc" / "korvane" / "config.yaml").string(); }
  std::string written() const { return ReadFile(path()); }

  FakeClient cluster;
  Output out;
  TempDir dir;
};

TEST_F(WizardTest, EnterAllTheWayShowsTheClusterAndWritesTheShownFile) {
  ASSERT_TRUE(run(""));
  const std::string text = out.Text();
  EXPECT_THAT(text, StartsWith("korvane — Einrichtung\n"
                               "Enter übernimmt jeweils den Wert in eckigen Klammern.\n\n"
                               "Gefunden auf pve1:\n"
                               "  Speicher mit Gastplatten: local-lvm, local-zfs\n"
                               "  Gäste im Cluster:         3\n"
                               "  davon ohne Sicherung:     0\n\n"
                               "── Drosselung der Platten ──\n"
                               "Gilt für jeden Speicher, der später keine eigenen Werte bekommt.\n"
                               "Dauerrate lesen (MB/s) [200]: \n"
                               "Dauerrate schreiben (MB/s) [150]: \n"
                               "  Profile je Speicher trägst du später nach — config.example.yaml zeigt wie.\n\n\n"
                               "── Regeln ──\n"));
  EXPECT_THAT(text, Not(HasSubstr("Gäste ohne Sicherung ──")));

  const std::string file = written();
  EXPECT_THAT(file, StartsWith("# korvane — vom Wizard erzeugt am 2026-03-14 auf pve1\n"));
  EXPECT_THAT(file, HasSubstr("#   local-lvm\n#   local-zfs\n"));
  EXPECT_THAT(text, HasSubstr("\n--- erzeugte Konfiguration ---\n" + file + "--- Ende ---\n\n"
                              "Die Konfiguration wurde geprüft und ist ladbar.\n"
                              "Nach " + path() + " schreiben? (J/n): \n"
                              "Geschrieben nach " + path() + "\n"));
  EXPECT_THAT(text, EndsWith("Geschrieben nach " + path() + "\n"));
  EXPECT_EQ(permsOf(path()), fs::perms(0644));
  EXPECT_EQ(namesIn(fs::path(path()).parent_path()), std::set<std::string>{"config.yaml"});
  auto cfg = config::Load(path());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->UnknownKeys.empty());
}

TEST_F(WizardTest, AnUnreachableClusterLeavesHintsAndNoSuggestions) {
  cluster.failures = {{"Storages", "pvesh: exit status 2"},
                      {"ListGuests", "keine antwort"},
                      {"NotBackedUp", "pvesh: exit status 3"}};
  ASSERT_TRUE(run(""));
  EXPECT_THAT(out.Text(), HasSubstr("Hinweis: Speicher nicht abrufbar (pvesh: exit status 2) — keine Vorschläge dazu.\n"
                                    "Hinweis: ungesicherte Gäste nicht abrufbar (pvesh: exit status 3).\n"
                                    "Gefunden auf pve1:\n"
                                    "  Speicher mit Gastplatten: (keine gefunden)\n"
                                    "  Gäste im Cluster:         0\n"
                                    "  davon ohne Sicherung:     0\n\n"));
  EXPECT_THAT(out.Text(), Not(HasSubstr("Profile je Speicher")));
  EXPECT_THAT(written(), Not(HasSubstr("pools")));
}

TEST_F(WizardTest, GuestsWithoutBackupAreListedAndTheChosenIgnored) {
  cluster.notBackedUp = {cluster.guests[1], cluster.guests[2]};
  // Enter on the fifteen questions before, then the numbers
  ASSERT_TRUE(run(std::string(15, '\n') + "105, 101\n"));
  EXPECT_THAT(out.Text(), HasSubstr("  davon ohne Sicherung:     2\n"));
  EXPECT_THAT(out.Text(),
              HasSubstr("\n── Gäste ohne Sicherung ──\n"
                        "  VM        101    db01\n"
                        "  Container 200    dns01\n"
                        "Welche davon brauchen bewusst keine Sicherung? Die tauchen dann nicht mehr auf.\n"
                        "Nummern (leer = alle sollen gemeldet werden): \n"));
  EXPECT_THAT(written(), HasSubstr("    # Diese Gäste brauchen bewusst keine Sicherung.\n    ignore: [101, 105]\n"));
}

TEST_F(WizardTest, AnswersChangeQuestionsAndFile) {
  // limits, six rules (startup off: no delays), net_rate with its rate,
  // no service monitor, a mail server with recipient, report on (the default then), interval
  ASSERT_TRUE(run(AnswerLines({"300", "250", "report", "off", "off", "off", "enforce", "off", "enforce", "", "n",
                           "mail.example.com:25", "ops@example.com", "", "12h"})));
  const std::string text = out.Text();
  EXPECT_THAT(text, Not(HasSubstr("Abstand nach einer VM")));
  EXPECT_THAT(text, HasSubstr("Durchsatz je Netzwerkkarte begrenzen (off/report/enforce) [off]: "
                              "  Die Einheit ist MB/s, nicht MBit/s — eine Gigabit-Leitung sind 125.\n"
                              "  Rate (MB/s) [125]: "));
  EXPECT_THAT(text, Not(HasSubstr("Neustarts je Dienst")));
  EXPECT_THAT(text, HasSubstr("Mailserver als host:port (leer = keiner):   Empfänger: "));
  EXPECT_THAT(text, HasSubstr("Bericht einschalten? (J/n):   Abstand [168h]: "));
  const std::string file = written();
  EXPECT_THAT(file, HasSubstr("  mbps_rd: 300\n  mbps_wr: 250\n"));
  EXPECT_THAT(file, HasSubstr("  guest_agent: enforce\n  startup: off\n"));
  EXPECT_THAT(file, HasSubstr("  net_rate:\n    mode: enforce\n    rate: 125\n"));
  EXPECT_THAT(file, Not(HasSubstr("services:")));
  EXPECT_THAT(file, HasSubstr("mail:\n  to: \"ops@example.com\"\n  server: \"mail.example.com:25\"\n"));
  EXPECT_THAT(file, EndsWith("report:\n  mode: enforce\n  node: pve1\n  every: 12h\n"));
  EXPECT_TRUE(config::Load(path()));
}

TEST_F(WizardTest, NoToWritingWritesNothing) {
  ASSERT_TRUE(run(std::string(15, '\n') + "n\n"));
  EXPECT_THAT(out.Text(), EndsWith("schreiben? (J/n): Nichts geschrieben.\n"));
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(WizardTest, AFileThatDoesNotLoadIsNeverWritten) {
  dir.Write("etc/korvane/config.yaml", "alt\n");
  // a mail server without recipient
  const auto done = run(AnswerLines({"", "", "", "", "", "", "", "", "", "", "", "", "", "mail.example.com:25", ""}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(),
            "die erzeugte konfiguration ist nicht ladbar: mail: mail ist nur halb eingerichtet, es fehlt: to");
  EXPECT_THAT(out.Text(), EndsWith("--- Ende ---\n\n"));
  EXPECT_EQ(written(), "alt\n");
  EXPECT_FALSE(fs::exists(path() + ".vor-wizard"));
}

// The former file stays beside the new one, as private as it was: a file
// kept at 0600 for the API token's secret does not become readable.
TEST_F(WizardTest, WritingKeepsTheFormerFileWithItsPermissions) {
  dir.Write("etc/korvane/config.yaml", "mode: api\napi:\n  token_secret: geheim\n", fs::perms(0600));
  dir.Write("etc/korvane/config.yaml.vor-wizard", "ältere sicherung\n", fs::perms(0644));
  ASSERT_TRUE(run(""));
  EXPECT_EQ(ReadFile(path() + ".vor-wizard"), "mode: api\napi:\n  token_secret: geheim\n");
  EXPECT_EQ(permsOf(path() + ".vor-wizard"), fs::perms(0600));
  EXPECT_EQ(permsOf(path()), fs::perms(0644));
  EXPECT_THAT(written(), StartsWith("# korvane — vom Wizard erzeugt"));
  EXPECT_THAT(out.Text(), EndsWith("Bisherige Konfiguration gesichert nach " + path() + ".vor-wizard\n"
                                   "Geschrieben nach " + path() + "\n"));
}

TEST_F(WizardTest, WriteFailuresLeaveTheFormerFileWhole) {
  // the backup cannot be made: nothing is replaced
  dir.Write("etc/korvane/config.yaml", "alt\n");
  fs::create_directories(path() + ".vor-wizard/inside");
  auto done = run("");
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().Message(), MatchesRegex("bisherige konfiguration sichern: rename .* " + path() +
                                                   "\\.vor-wizard: (is a directory|directory not empty)"));
  EXPECT_EQ(written(), "alt\n");

  // the new text cannot be written (from the last question on, no file may
  // grow past 100 bytes): the former file is still whole, beside its copy
  fs::remove_all(path() + ".vor-wizard");
  {
    Input in(std::string(15, '\n'), /*closed=*/false);
    const fs::path shown = dir / "shown";
    std::FILE* screen = std::fopen(shown.c_str(), "w");
    ASSERT_NE(screen, nullptr);
    Wizard w(cluster, "pve1", in.fd(), screen, fixedDay);
    std::optional<FileSizeLimit> limit;
    std::jthread typist([&] {
      korvane::testing::WaitUntil([&] { return ReadFile(shown).ends_with("schreiben? (J/n): "); });
      limit.emplace(100);
      in.Send("j\n");
    });
    done = w.Run({}, path());
    typist.join();
    limit.reset();
    std::fclose(screen);
  }
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().Message(),
              MatchesRegex("konfiguration schreiben: write " + path() + "\\.tmp\\.[A-Za-z0-9]{6}: file too large"));
  EXPECT_EQ(written(), "alt\n");
  EXPECT_EQ(ReadFile(path() + ".vor-wizard"), "alt\n");
  EXPECT_EQ(namesIn(fs::path(path()).parent_path()), (std::set<std::string>{"config.yaml", "config.yaml.vor-wizard"}));

  // the directory cannot be made
  dir.Write("blocker", "");
  Input in("");
  Wizard w(cluster, "pve1", in.fd(), out.file(), fixedDay);
  done = w.Run({}, (dir / "blocker" / "config.yaml").string());
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().Message(), StartsWith("verzeichnis anlegen: mkdir " + (dir / "blocker").string()));
}

// Links planted at the backup's name and at the name temporary files used
// to have are never written through: the backup replaces its link, the
// other stays as it was, and the link's target keeps its content.
TEST_F(WizardTest, PlantedLinksAreNeverWrittenThrough) {
  const fs::path victim = dir.Write("victim", "unberührt\n");
  dir.Write("etc/korvane/config.yaml", "alt\n", fs::perms(0600));
  fs::create_symlink(victim, path() + ".vor-wizard");
  fs::create_symlink(victim, path() + ".tmp");
  ASSERT_TRUE(run(""));
  EXPECT_EQ(ReadFile(victim), "unberührt\n");
  EXPECT_FALSE(fs::is_symlink(path() + ".vor-wizard"));
  EXPECT_EQ(ReadFile(path() + ".vor-wizard"), "alt\n");
  EXPECT_EQ(permsOf(path() + ".vor-wizard"), fs::perms(0600));
  EXPECT_TRUE(fs::is_symlink(path() + ".tmp"));
  EXPECT_THAT(written(), StartsWith("# korvane — vom Wizard erzeugt"));
}

// Whatever a mail answer holds, the written file, loaded as the program
// loads it, gives back exactly the answer (without its surrounding blanks,
// which the prompt drops).
TEST_F(WizardTest, HostileMailAnswersReadBackAsAnswered) {
  const std::pair<std::string, std::string> answers[] = {
      {"[::1]:25", "ops@example.com # note"},
      {"mail.example.com # note:25", "\"ops\" <ops@example.com>"},
      {"'mx':25", "'ops'@example.com"},
      {"&a:25", "&a"},
      {"!tag:25", "!tag ops@example.com"},
      {"mx\\n:25", "ops@example.com\\nBcc: x@example.org"},  // a backslash and an n, no line break
      {"\"mx\":25", "ops: bcc@example.com"},
      {"*mx:25", "  ops@example.com  "},
      {"mx.example.com:587", "- [ops], {x}, |, >, %, @, `, \\"},
      {"mx.example.com:25", "null"},
      {"mx.example.com:25", "müller\t@exämple.com"},
  };
  for (const auto& [server, to] : answers) {
    SCOPED_TRACE(server + " / " + to);
    // Enter on the thirteen questions before, the mail answers, then the defaults
    const auto done = run(std::string(13, '\n') + server + "\n" + to + "\n");
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_THAT(out.Text(), Not(HasSubstr("  bitte"))) << "no answer was refused";
    auto cfg = config::Load(path());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto mail = cfg->MailFor("pve1");
    ASSERT_TRUE(mail) << mail.error().Message();
    EXPECT_EQ(mail->Server, server);
    EXPECT_EQ(mail->To, base::TrimSpace(to));
    auto report = cfg->ReportFor("pve1");
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(report->Node, "pve1");
  }
}

// An answer over 64 KiB is refused and asked again: the later questions are
// still asked, and the file is only written after a yes.
TEST_F(WizardTest, AnOverlongAnswerIsRefusedNotTheEndOfInput) {
  ASSERT_TRUE(run(std::string(70000, 'x') + "\n" + std::string(15, '\n') + "n\n"));
  EXPECT_THAT(out.Text(), HasSubstr("Dauerrate lesen (MB/s) [200]:   bitte eine kürzere antwort (höchstens 64 KiB)\n"
                                    "Dauerrate lesen (MB/s) [200]: Dauerrate schreiben (MB/s) [150]: "));
  EXPECT_THAT(out.Text(), EndsWith("schreiben? (J/n): Nichts geschrieben.\n"));
  EXPECT_FALSE(fs::exists(path()));
}

// Ctrl-C ends the questions: nothing more is asked, and nothing is written,
// although the question about writing would take yes at the end of input.
TEST_F(WizardTest, StopEndsTheRunBeforeAnythingIsWritten) {
  dir.Write("etc/korvane/config.yaml", "alt\n");
  Input in("250\n", /*closed=*/false);
  // a file, so another thread may read what was shown so far
  const fs::path shown = dir / "shown";
  std::FILE* screen = std::fopen(shown.c_str(), "w");
  ASSERT_NE(screen, nullptr);
  Wizard w(cluster, "pve1", in.fd(), screen, fixedDay);
  std::stop_source stop;
  std::jthread ctrlC([&] {
    korvane::testing::WaitUntil([&] { return ReadFile(shown).ends_with("Dauerrate schreiben (MB/s) [150]: "); });
    stop.request_stop();
  });
  const auto done = w.Run(stop.get_token(), path());
  std::fclose(screen);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "einrichtung abgebrochen");
  EXPECT_TRUE(done.error().IsStopped());
  EXPECT_THAT(ReadFile(shown), EndsWith("Dauerrate schreiben (MB/s) [150]: \n"));
  EXPECT_EQ(written(), "alt\n");
  EXPECT_FALSE(fs::exists(path() + ".vor-wizard"));
}

TEST_F(WizardTest, FirstLookRunsTheChecksOverTheWrittenFile) {
  ASSERT_TRUE(run(""));
  int runs = 0;
  const CheckRun checks = [&](std::stop_token, const config::Config& cfg, proxmox::Cluster& c) -> base::Status {
    ++runs;
    EXPECT_EQ(&c, &cluster);
    EXPECT_EQ(cfg.Mode, "local");
    return base::Fail("nicht geprüft: backup_coverage");
  };
  Output after, err;
  FirstLook({}, path(), cluster, checks, after.file(), err.file());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(after.Text(), "\n--- Erster Blick auf den Cluster ---\n");
  EXPECT_EQ(err.Text(), "Hinweis: nicht geprüft: backup_coverage\n");

  // no file there (the user said no): one hint, no checks
  Output none, noneErr;
  FirstLook({}, (dir / "fehlt.yaml").string(), cluster, checks, none.file(), noneErr.file());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(noneErr.Text(), "Hinweis: die geschriebene Konfiguration ließ sich nicht erneut laden: "
                            "konfiguration lesen: open " + (dir / "fehlt.yaml").string() +
                                ": no such file or directory\n");
}

}  // namespace
}  // namespace korvane::wizard
