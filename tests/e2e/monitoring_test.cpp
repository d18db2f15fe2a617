// -check in the forms monitoring reads (a JSON document, a plugin's status
// line and exit status) and the service's metrics file, parsed by promtool
// and scraped through a real node_exporter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "e2e/fixture.h"

namespace korvane::testing {
namespace {

using ::testing::HasSubstr;

// The small cluster's replication jobs cannot be read.
void breakReplication(const SimServer& sim) {
  // Every request to /cluster/replication then answers 500; the cases clear all faults with DELETE
  // /faults before deciding whether to break it again.
  sim.Ctl("POST", "/faults", {{"path", "/cluster/replication"}, {"status", 500}, {"reason", "kaputt"}});
}

// The document with its run-dependent values (time, version) replaced.
std::string steady(const std::string& document) {
  // Replaces each "time" string value with TIME and each "korvane" string value with VERSION, so
  // the output compares byte for byte with fixed files.
  std::string out = std::regex_replace(document, std::regex(R"("time": "[^"]*")"), R"("time": "TIME")");
  return std::regex_replace(out, std::regex(R"("korvane": "[^"]*")"), R"("korvane": "VERSION")");
}

class Monitoring : public EndToEnd {
 protected:
  // Runs -check in the given -format under the fixture's environment and waits for it to end.
  ProcessResult check(const std::string& config, const std::string& format) {
    return RunProcess({.argv = {KorvaneBinary(), "-config", config, "-check", "-format", format}, .env = env()});
  }
};

TEST_F(Monitoring, JSONDocumentsAsAWhole) {
  struct Case {
    std::string name;
    std::string advice;
    bool broken;
    int status;
  } cases[] = {
      // findings of every check that ran, also beside the one that failed
      {"check_findings.json", "node: pve1\nadvice:\n  memory_overcommit: off\n", true, 1},
      {"check_all_off.json",
       "node: pve1\nadvice: {backup_coverage: off, bandwidth_limits: off, replication_rate: off, zfs_health: off, "
       "zfs_redundancy: off, memory_overcommit: off}\n",
       false, 0},
  };
  // Faults are cleared for each case so a broken case cannot carry over into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.Ctl("DELETE", "/faults");
    if (c.broken) breakReplication(sim_);
    auto r = check(writeConfig(c.advice), "json");
    // Status 1 when a check failed beside the findings, 0 when every check is switched off and
    // nothing is found.
    EXPECT_EQ(r.status, c.status) << r.err;
    // The expected documents are kept in the source tree under tests/e2e/expected.
    EXPECT_EQ(steady(r.out), ReadFile(SourceDir() / "tests" / "e2e" / "expected" / c.name));
  }
}

TEST_F(Monitoring, PluginStatusLinesAndExitCodes) {
  // Switches off all six checks; the "1 von 6" in the failing case counts the same six.
  const std::string allOff =
      "backup_coverage: off, bandwidth_limits: off, replication_rate: off, zfs_health: off, zfs_redundancy: off, "
      "memory_overcommit: off";
  struct Case {
    std::string what;
    std::string extra;  // the configuration's last lines
    bool broken;
    int status;
    std::string first;  // the first line
    std::vector<std::string> more;
  } cases[] = {
      {"nothing to find", "advice: {" + allOff + "}\n", false, 0,
       "KORVANE OK - keine befunde | findings=0;;;0 critical=0;;;0 warning=0;;;0 failed_checks=0;;;0", {}},
      {"warnings only", "advice: {zfs_health: off}\n", false, 1,
       "KORVANE WARNING - 3 befunde (3 warnung) | findings=3;;;0 critical=0;;;0 warning=3;;;0 failed_checks=0;;;0",
       {"[WARNUNG] backup_coverage: VM 101 (db01) auf pve1",
        "[WARNUNG] replication_rate: Replikationsauftrag 200-0 (pve2 → pve1) läuft ungebremst"}},
      {"a pool at fault", "", false, 2,
       "KORVANE CRITICAL - 4 befunde (1 kritisch, 3 warnung) | findings=4;;;0 critical=1;;;0 warning=3;;;0 "
       "failed_checks=0;;;0",
       {"[KRITISCH] zfs_health: Pool rpool auf pve1: Zustand DEGRADED; Fehlerzähler an sdb3 (L1.2/S0/P3)"}},
      {"a check that failed", "", true, 3,
       "KORVANE UNKNOWN - 1 von 6 prüfung(en) konnten nicht laufen | findings=3;;;0 critical=1;;;0 warning=2;;;0 "
       "failed_checks=1;;;0",
       {"[UNBEKANNT] replication_rate: replikationsaufträge abrufen: proxmox antwortete mit 500 kaputt: "
        "{\"data\":null}"}},
      {"a configuration that does not load", "sweep_parallel: 99\n", false, 3,
       "KORVANE UNKNOWN - sweep_parallel muss zwischen 1 und 16 liegen, ist 99", {}},
      {"a metrics file in a directory that does not exist", "metrics: {textfile: /nonexistent/korvane.prom}\n", false,
       3, "KORVANE UNKNOWN - metrics: textfile: verzeichnis /nonexistent gibt es nicht", {}},
  };
  // Statuses follow the plugin convention: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN, and a
  // configuration that does not load is UNKNOWN too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_.Ctl("DELETE", "/faults");
    if (c.broken) breakReplication(sim_);
    // node: pve1 is put in front of each case's extra lines.
    auto r = check(writeConfig("node: pve1\n" + c.extra), "plugin");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const auto lines = Lines(r.out);
    // ASSERT stops the case before front() could be called on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.first);
    // The further lines need only appear somewhere in the output, in any order.
    for (const auto& line : c.more) EXPECT_THAT(lines, ::testing::Contains(line)) << r.out;
  }
}

TEST_F(Monitoring, AnUnknownFormatIsABadFlag) {
  auto r = check(writeConfig(""), "xml");
  EXPECT_EQ(r.status, 2);
  // An unknown -format is a usage error: status 2, the usage text after the message on stderr,
  // nothing on stdout.
  EXPECT_THAT(r.err, HasSubstr("ungültiger wert \"xml\" für -format: erwartet text, json oder plugin\nAufruf von"));
  EXPECT_EQ(r.out, "");
}

// A port on 127.0.0.1 that nothing listens on right now.
int freePort() {
  // Binding port 0 lets the kernel pick a free port; getsockname reads it back, and the socket is
  // closed so the exporter can bind it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is held in network byte order.
  return ntohs(addr.sin_port);
}

// The value of the sample that starts with series in exposition text, or -1.
double sample(const std::string& text, const std::string& series) {
  for (const auto& line : Lines(text)) {
    // The series must be followed by a space, so labels belong to the series and a longer name
    // with the same start does not match.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  // -1 never equals the counts the tests expect, so a missing series fails those checks.
  return -1;
}

TEST_F(Monitoring, TheMetricsFileIsValidAndNodeExporterScrapesIt) {
  const std::filesystem::path textfiles = dir_ / "textfiles";
  std::filesystem::create_directories(textfiles);
  const std::filesystem::path file = textfiles / "korvane.prom";
  // The metrics file lies in a directory of its own, which the textfile collector reads later.
  Process k = start(writeConfig("node: pve1\nmetrics:\n  textfile: " + file.string() + "\n"));
  ASSERT_TRUE(waitFor(k, "msg=\"beobachtung gestartet\"")) << k.Err();
  // Waits for the first successful poll to be counted, so the adjustment counter checked next is
  // known to be 0 after a poll.
  ASSERT_TRUE(WaitUntil([&] { return sample(ReadFile(file), "korvane_polls_total{result=\"ok\"}") >= 1; }))
      << k.Out();
  EXPECT_EQ(sample(ReadFile(file), "korvane_guests_adjusted_total"), 0);

  nextSecond();
  // Cloning guest 9000 to 171 on pve1 should yield one qmclone task and one discard change,
  // checked below.
  clone(9000, 171, "pve1");
  ASSERT_TRUE(WaitUntil([&] { return sample(ReadFile(file), "korvane_guests_adjusted_total") == 1; }))
      << ReadFile(file) << k.Out();
  const std::string text = ReadFile(file);
  EXPECT_EQ(sample(text, "korvane_tasks_handled_total{type=\"qmclone\"}"), 1);
  EXPECT_EQ(sample(text, "korvane_tasks_handled_total{type=\"qmcreate\"}"), 0);
  EXPECT_EQ(sample(text, "korvane_rule_changes_total{rule=\"discard\"}"), 1);
  EXPECT_GT(sample(text, "korvane_last_poll_success_timestamp_seconds"), 0);
  // no temp file left beside it for the collector to trip over
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(textfiles), {}), 1);

  // promtool reads the metrics text from stdin; status 0 means it parses as valid exposition
  // format.
  auto lint = RunProcess({.argv = {"/usr/bin/promtool", "check", "metrics"}, .input = text});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err << text;

  const int port = freePort();
  // Only the textfile collector runs, pointed at the test's directory, so the scrape holds its own
  // metrics and korvane's file.
  Process exporter({.argv = {"/usr/bin/prometheus-node-exporter", "--web.listen-address=127.0.0.1:" +
                                                                       std::to_string(port),
                             "--collector.disable-defaults", "--collector.textfile",
                             "--collector.textfile.directory=" + textfiles.string()},
                    .streams = dir_ / "node_exporter"});
  httplib::Client scraper("127.0.0.1", port);
  std::string scraped;
  // Retries until the exporter listens and answers 200, keeping that body for the checks below.
  ASSERT_TRUE(WaitUntil([&] {
    auto got = scraper.Get("/metrics");
    if (!got || got->status != 200) return false;
    scraped = got->body;
    return true;
  })) << exporter.Err();
  // node_textfile_scrape_error at 0 means the collector read the file without error.
  EXPECT_EQ(sample(scraped, "node_textfile_scrape_error"), 0) << scraped;
  EXPECT_EQ(sample(scraped, "korvane_guests_adjusted_total"), 1) << scraped;
  EXPECT_EQ(sample(scraped, "korvane_up"), 1);
  // The service is stopped only after the scrape, so it still writes the file while the exporter
  // reads it.
  EXPECT_EQ(k.Stop(), 0) << k.Err();
}

}  // namespace
}  // namespace korvane::testing
