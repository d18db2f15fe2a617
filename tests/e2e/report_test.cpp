// The periodic report in service mode: the real binary against pvesim and a
// real SMTP server (aiosmtpd).
#include <chrono>
#include <ctime>
#include <regex>
#include <string>

#include "e2e/fixture.h"
#include "support/smtp_server.h"

namespace korvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The weekly report interval in seconds, the same span the service logs as "abstand=168h0m0s". It
// is used below to place a stored time two intervals ahead.
const std::string kEveryWeek = "604800";  // seconds

// Builds the report configuration and reads or presets the state file in which the service records
// when it last sent a report.
class ReportEndToEnd : public EndToEnd {
 protected:
  // The state file under the fixture's directory. Several tests use its absence to show that no
  // report time was recorded.
  std::string reportPath() const { return (dir_ / "state" / "report.json").string(); }
  // The service on node pve1 with the report section given.
  std::string reportConfig(const std::string& report, const std::string& mail = "", const std::string& node = "pve1") {
    // The mail section is added only when given, so an empty mail string yields a service without
    // a mail server. The node argument is the node the service runs as, which may differ from the
    // report's own "node:", the node responsible for the report.
    return writeConfig("node: " + node + "\nreport:\n" + report + (mail.empty() ? "" : "mail:\n" + mail));
  }
  std::string lastSent() const { return ReadFile(reportPath()); }
  // Writes the same JSON shape that the service stores, so a test can preset a last send time
  // before the start. The directory is created first because a fresh fixture need not have it yet.
  void storeLastSent(int64_t seconds) const {
    std::filesystem::create_directories(dir_ / "state");
    WriteFile(reportPath(), "{\"last_sent\":" + std::to_string(seconds) + "}");
  }
  // Lets the service pass a few ticks of its one-second poll interval.
  static void fewTicks() { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }
};

// Wall-clock seconds since the epoch, the same base as the stored last_sent value.
int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The mail's groups are -check's groups with each check's name underlined.
std::string mailGroups(const std::string& checkOutput) {
  // Builds the expected mail groups from the output of the check. Item lines, which start with a
  // space, are copied as they are. A check name gets a dash line of the same byte length and then
  // a blank line, so "zfs_health" becomes "zfs_health\n----------\n\n".
  std::string groups;
  const std::vector<std::string> lines = Lines(checkOutput);
  // Index 0 is skipped because the check output starts with its count line.
  for (size_t i = 1; i < lines.size(); ++i) {  // line 0 is the count
    const std::string& line = lines[i];
    // Only a trailing empty line, left over from the final newline, is dropped. Empty lines
    // further up are kept.
    if (i + 1 == lines.size() && line.empty()) break;
    groups += line + "\n";
    const bool name = !line.empty() && line[0] != ' ';
    if (name) groups += std::string(line.size(), '-') + "\n\n";
  }
  return groups;
}

// SMTP carries every line ending as CR LF, so each expected text passes through here before it is
// compared with the received data.
std::string CRLF(const std::string& text) { return std::regex_replace(text, std::regex("\n"), "\r\n"); }

TEST_F(ReportEndToEnd, MailedOnceByTheResponsibleNodeAndNotRepeatedAfterARestart) {
  SMTPServer smtp;
  const std::string config = reportConfig("  mode: enforce\n  node: pve1\n",
                                          "  to: admin@example.org\n  from: korvane@pve1.example.org\n"
                                          "  server: " + smtp.Address() + "\n");
  Process k = start(config);
  ASSERT_TRUE(waitFor(k, "msg=\"bericht verschickt\"")) << k.Out() << k.Err();
  // The setup line must show the weekly interval, every check in report state and the mail target
  // with the live server address.
  EXPECT_THAT(k.Out(), HasSubstr("msg=\"bericht eingerichtet\" node=pve1 modus=enforce abstand=168h0m0s "
                                 "prüfungen=\"backup_coverage=report bandwidth_limits=report replication_rate=report "
                                 "zfs_health=report zfs_redundancy=report memory_overcommit=report\" "
                                 "versand=\"mail an admin@example.org über " + smtp.Address() + "\"\n"));
  // befunde=4 is the number of findings the scenario's check output contains, the same four whose
  // groups the mail body must show.
  EXPECT_THAT(k.Out(), HasSubstr("msg=\"bericht verschickt\" befunde=4 an=\"mail an admin@example.org über " +
                                 smtp.Address() + "\"\n"));
  EXPECT_EQ(k.Stop(), 0);
  EXPECT_EQ(k.Err(), "");
  // After a send the state file holds nothing but an integer last_sent.
  EXPECT_THAT(lastSent(), ::testing::MatchesRegex("\\{\"last_sent\":[0-9]+\\}"));

  // Data(1) is the first message the SMTP server received. The headers end at the first empty
  // line, CR LF CR LF.
  const std::string data = smtp.Data(1);
  const size_t split = data.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << data;
  // The header block is taken up to split + 2 so that the last header keeps its CR LF. Date and
  // Message-ID vary between runs, so they are matched by pattern only, and the Message-ID domain
  // follows the from address.
  EXPECT_THAT(data.substr(0, split + 2),
              ::testing::MatchesRegex("From: korvane@pve1.example.org\r\nTo: admin@example.org\r\nSubject: [^\r\n]+\r\n"
                                      "Date: [^\r\n]+\r\nMessage-ID: <[0-9]+\\.[0-9a-f]+@pve1.example.org>\r\n"
                                      "Auto-Submitted: auto-generated\r\n"
                                      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"));
  // The body starts after the four separator bytes.
  const std::string body = data.substr(split + 4);
  const std::string want =
      "Der regelmäßige Blick auf den Cluster hat 4 Punkt(e) gefunden.\n"
      "Geändert wurde nichts — das hier sind Empfehlungen.\n" +
      mailGroups(kSmallFindings) +
      "\n"
      "Nachsehen lässt sich das jederzeit auf dem Node:\n"
      "\n"
      "    korvane -check\n"
      "\n"
      "Wer einen dieser Punkte bewusst so lassen will, schaltet die zugehörige\n"
      "Prüfung unter \"advice:\" ab — dann steht sie auch hier nicht mehr.\n"
      "\n"
      "-- \n"
      "korvane auf pve1, ";
  const std::string masked = MaskProse(body);
  // This guard makes sure both substr calls below start within the string, because substr throws
  // when its start lies past the end.
  ASSERT_GE(masked.size(), CRLF(want).size());
  EXPECT_EQ(masked.substr(0, CRLF(want).size()), CRLF(want));
  // After "korvane auf pve1, " only a date in UTC remains, ending with CR LF.
  EXPECT_THAT(masked.substr(CRLF(want).size()),
              ::testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000\r\n"));
  // The envelope must name exactly the one configured recipient.
  EXPECT_THAT(smtp.Envelope(1), HasSubstr("\"rcpt_tos\": [\"admin@example.org\"]"));

  // A restart finds the time of this report: nothing is sent again.
  const std::string stored = lastSent();
  // The second run is started under a name of its own, with the state file left from the first
  // run.
  Process again = start(config, "again");
  ASSERT_TRUE(waitFor(again, "msg=\"bericht eingerichtet\"")) << again.Out() << again.Err();
  // fewTicks lets the service pass several poll ticks in which it could send again.
  fewTicks();
  EXPECT_EQ(again.Stop(), 0);
  EXPECT_THAT(again.Out(), Not(HasSubstr("bericht verschickt")));
  EXPECT_EQ(smtp.Data(2), "");
  // The stored time must stay the same byte for byte, which shows that the restart wrote no new
  // time.
  EXPECT_EQ(lastSent(), stored);
}

// A guest name that would put "<CR>.<CR><LF>" on the wire, or an escape
// sequence into the reader's terminal, reaches the mail only made safe: the
// one control character left in the message is the CR of each CR LF.
TEST_F(ReportEndToEnd, AHostileGuestNameReachesTheMailOnlyMadeSafe) {
  // This string holds a bare CR, a dot, a CR LF, an SMTP command, an escape sequence, a NUL and
  // U+0085. The NUL is appended on its own because it would end the C string literal.
  const std::string hostile = std::string("db01\r.\r\nRSET\r\n\x1b[2J") + '\0' + "\u0085";
  const std::string f = "\uFFFD";
  // Each control character becomes U+FFFD. CR LF ESC gives three replacements in a row, and NUL
  // and U+0085 give the last two.
  const std::string safe = "db01" + f + "." + f + f + "RSET" + f + f + f + "[2J" + f + f;
  // The hostile name is set on guest 101 in pvesim before the service starts.
  sim_.Ctl("POST", "/guest", {{"vmid", 101}, {"set", {{"name", hostile}}}});
  SMTPServer smtp;
  Process k = start(reportConfig("  mode: enforce\n  node: pve1\n",
                                 "  to: admin@example.org\n  server: " + smtp.Address() + "\n"));
  ASSERT_TRUE(waitFor(k, "msg=\"bericht verschickt\"")) << k.Out() << k.Err();
  EXPECT_EQ(k.Stop(), 0);

  const std::string data = smtp.Data(1);
  // The guest's item line must show the name only in its made-safe form.
  EXPECT_THAT(data, HasSubstr("\r\n  - VM 101 (" + safe + ") auf pve1\r\n"));
  // Every byte of the message is scanned. Bytes from 0x20 up are allowed except DEL, which also
  // lets UTF-8 through. Below 0x20 only a tab or a CR that is part of a CR LF pair may appear.
  for (size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    const bool lineEnd = (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ||
                         (c == '\n' && i > 0 && data[i - 1] == '\r');
    ASSERT_TRUE(c >= 0x20 ? c != 0x7f : lineEnd || c == '\t') << "byte " << int(c) << " at " << i << " in\n" << data;
  }
  EXPECT_EQ(smtp.Data(2), "");
}

TEST_F(ReportEndToEnd, OverTLSWithTheAccountsPasswordFromTheEnvironmentOnly) {
  const TestCertificates certs = MakeCertificates(dir_ / "certs", "127.0.0.2");
  // The server offers STARTTLS and accepts only this user and password.
  SMTPServer smtp({.host = "127.0.0.2", .cert = certs.serverCert, .key = certs.serverKey, .auth = "korvane:pa55wort"});
  // The configuration names the user but holds no password.
  const std::string config = reportConfig("  mode: enforce\n  node: pve1\n",
                                          "  to: admin@example.org\n  server: " + smtp.Address() +
                                              "\n  username: korvane\n");
  // The password arrives only through the environment, and SSL_CERT_FILE makes the client trust
  // the test CA.
  Process k = start(config, "korvane",
                    {"KORVANE_SMTP_PASSWORD=pa55wort", "SSL_CERT_FILE=" + certs.caCert.string()});
  ASSERT_TRUE(waitFor(k, "msg=\"bericht verschickt\"")) << k.Out() << k.Err();
  EXPECT_EQ(k.Stop(), 0);
  EXPECT_THAT(smtp.Events(), HasSubstr("STARTTLS\n"));
  EXPECT_THAT(smtp.Events(), HasSubstr("AUTH PLAIN korvane ok\n"));
  EXPECT_THAT(smtp.Envelope(1), HasSubstr("\"tls\": true"));
  // The password must appear in neither log stream.
  EXPECT_THAT(k.Out() + k.Err(), Not(HasSubstr("pa55wort")));
}

// The service runs as pve2 while the report belongs to pve1.
TEST_F(ReportEndToEnd, AnotherNodeLeavesItButStillReadsTheStateFile) {
  const std::string config = reportConfig("  mode: enforce\n  node: pve1\n", "", "pve2");
  Process k = start(config);
  // The general start message is awaited because the report is never set up on this node.
  ASSERT_TRUE(waitFor(k, "msg=\"beobachtung gestartet\"")) << k.Out() << k.Err();
  EXPECT_THAT(k.Out(), HasSubstr("msg=\"bericht übernimmt ein anderer node\" zuständig=pve1\n"));
  fewTicks();
  EXPECT_EQ(k.Stop(), 0);
  EXPECT_THAT(k.Out(), Not(HasSubstr("bericht eingerichtet")));
  // The node that is not responsible writes no state file.
  EXPECT_FALSE(std::filesystem::exists(reportPath()));

  std::filesystem::create_directories(dir_ / "state");
  // An empty state file still stops the start with status 1, which shows that this node reads the
  // file as well.
  WriteFile(reportPath(), "");
  auto broken = RunProcess({.argv = {KorvaneBinary(), "-config", config}, .env = env()});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, HasSubstr(" ERROR dienst beendet fehler=\"zeitpunkt des berichts auswerten: "));
}

TEST_F(ReportEndToEnd, ModeReportLogsEachFindingAndStoresTheTime) {
  Process k = start(reportConfig("  mode: report\n  node: pve1\n"));
  // In report mode nothing logs "verschickt", so the written state file is the sign that the
  // report has run.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(reportPath()); })) << k.Out() << k.Err();
  fewTicks();
  EXPECT_EQ(k.Stop(), 0);
  const std::string out = k.Out();
  // Each finding gets exactly one line, and every line carries the total count.
  EXPECT_EQ(occurrences(out, "msg=\"im bericht\" befunde=4 prüfung="), 4) << out;
  EXPECT_THAT(out, HasSubstr("msg=\"im bericht\" befunde=4 prüfung=backup_coverage betrifft=\"VM 101 (db01) auf "
                             "pve1\"\n"));
  EXPECT_THAT(out, Not(HasSubstr("bericht verschickt")));
}

TEST_F(ReportEndToEnd, EnforceWithoutAMailServerLogsTheFindingsBeforeSayingItWasSent) {
  Process k = start(reportConfig("  mode: enforce\n  node: pve1\n"));
  ASSERT_TRUE(waitFor(k, "msg=\"bericht verschickt\"")) << k.Out() << k.Err();
  EXPECT_EQ(k.Stop(), 0);
  const std::string out = k.Out();
  EXPECT_EQ(occurrences(out, "msg=\"im bericht\" befunde=4 "), 4);
  // The last "im bericht" line must come before the first "verschickt" line, so every finding is
  // logged before the send.
  EXPECT_LT(out.rfind("msg=\"im bericht\""), out.find("msg=\"bericht verschickt\""));
  EXPECT_THAT(out, HasSubstr("msg=\"bericht verschickt\" befunde=4 an=\"nur im protokoll (kein mailserver "
                             "eingerichtet)\"\n"));
}

TEST_F(ReportEndToEnd, AFailedSendIsRetriedAtEveryTickWithTheChecksRunAgain) {
  // Nothing listens on port 1: every connection is refused.
  Process k = start(reportConfig("  mode: enforce\n  node: pve1\n", "  to: admin@example.org\n  server: 127.0.0.1:1\n"));
  // The test waits for the second failure, which means a retry has happened on a later tick.
  ASSERT_TRUE(waitFor(k, "msg=\"bericht nicht verschickt\"", 2)) << k.Out() << k.Err();
  // The backup job requests counted in pvesim show that the checks ran again. They are read before
  // the stop.
  const int jobLists = sim_.Ctl("GET", "/requests")["by_path"].value("GET /cluster/backup", 0);
  EXPECT_EQ(k.Stop(), 0);
  EXPECT_GE(jobLists, 2);
  EXPECT_THAT(k.Out(), HasSubstr("level=ERROR msg=\"bericht nicht verschickt\" befunde=4 fehler=\"mail an "
                                 "admin@example.org über 127.0.0.1:1: "));
  // A failed send records no time.
  EXPECT_FALSE(std::filesystem::exists(reportPath()));
}

TEST_F(ReportEndToEnd, ATimeStoredUnderAClockFarAheadIsDueButOneWithinAnIntervalWaits) {
  const std::string config = reportConfig("  mode: report\n  node: pve1\n");
  // Three days ahead is less than one interval, so the time counts as recent and the report waits.
  storeLastSent(unixNow() + 3 * 24 * 3600);  // half a week ahead: waits
  Process waiting = start(config, "waiting");
  ASSERT_TRUE(waitFor(waiting, "msg=\"bericht eingerichtet\"")) << waiting.Out() << waiting.Err();
  fewTicks();
  EXPECT_EQ(waiting.Stop(), 0);
  EXPECT_THAT(waiting.Out(), Not(HasSubstr("im bericht")));

  // Two intervals ahead cannot come from a real send, so the clock is taken as wrong and the
  // report is due at once.
  storeLastSent(unixNow() + 2 * std::stoll(kEveryWeek));  // two weeks ahead: a wrong clock
  Process due = start(config, "due");
  ASSERT_TRUE(waitFor(due, "msg=\"im bericht\"", 4)) << due.Out() << due.Err();
  EXPECT_EQ(due.Stop(), 0);
  // The future time must be replaced by one that is not after now.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string text = lastSent();
    return text.find("\"last_sent\":") != std::string::npos &&
           std::stoll(text.substr(text.find(':') + 1)) <= unixNow();
  }));
}

}  // namespace
}  // namespace korvane::testing
