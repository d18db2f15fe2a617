// The metrics file: what the figures read as, and how writing it fails.
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/files.h"
#include "support/temp_dir.h"

namespace korvane::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using korvane::testing::ReadFile;
using korvane::testing::TempDir;

// A point in time given as whole seconds.
base::Time at(int64_t seconds) { return base::Time(std::chrono::seconds(seconds)); }

struct Fixture {
  TempDir dir;
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  base::Time now = at(1700000000);
  // Writes to korvane.prom in the temporary directory and logs into the memory sink; the clock
  // reads the fixture's now through this, so assigning now changes the times that later calls
  // record.
  Metrics metrics{dir / "korvane.prom", "0.8.0", "67", logging::Logger(sink, logging::Level::Info),
                  [this] { return now; }};
};

TEST(Metrics, CountersStartAtZeroAndMove) {
  Fixture f;
  // Announced task types and rules are listed with 0 before any event happens.
  f.metrics.Expect({"qmclone", "qmcreate"}, {"discard"});
  const std::string fresh = f.metrics.Text();
  // Times print with three decimals; a last poll success of 0 means no poll has succeeded yet.
  for (const char* line : {"korvane_build_info{version=\"0.8.0\",build=\"67\"} 1\n", "korvane_up 1\n",
                           "korvane_start_time_seconds 1700000000.000\n",
                           "korvane_last_poll_success_timestamp_seconds 0\n", "korvane_polls_total{result=\"ok\"} 0\n",
                           "korvane_polls_total{result=\"error\"} 0\n",
                           "korvane_tasks_handled_total{type=\"qmclone\"} 0\n",
                           "korvane_rule_changes_total{rule=\"discard\"} 0\n", "korvane_guests_adjusted_total 0\n",
                           "# TYPE korvane_guest_writes_failed_total counter\n"}) {
    EXPECT_THAT(fresh, HasSubstr(line));
  }
  // figures that nothing fed yet are left out rather than shown as 0
  for (const char* name : {"korvane_findings", "korvane_check_failed", "korvane_report_last_sent", "korvane_unit_"}) {
    EXPECT_THAT(fresh, Not(HasSubstr(name)));
  }

  // Moves the clock 30 s, and the successful poll's timestamp reads 1700000030.
  f.now = at(1700000030);
  f.metrics.Polled(true);
  f.metrics.Polled(false);
  f.metrics.TaskHandled("qmclone");
  f.metrics.GuestAdjusted();
  f.metrics.RuleChanged("discard");
  // io_limits was not announced and appears only once it changes.
  f.metrics.RuleChanged("io_limits");
  f.metrics.GuestWriteFailed();
  // The zfs_health entry is marked failed, so it gets check_failed 1 and no findings lines.
  f.metrics.ChecksRan({{"backup_coverage", false, 0, 2}, {"zfs_health", true, 0, 0}});
  f.metrics.ReportSent(at(1699999000));
  // A quote, a backslash and a newline in a unit name come out escaped in the label.
  f.metrics.Units({{"pvestatd.service", 2, false}, {"a\"b\\c\nd.service", 3, true}});
  const std::string moved = f.metrics.Text();
  for (const char* line : {"korvane_last_poll_success_timestamp_seconds 1700000030.000\n",
                           "korvane_polls_total{result=\"ok\"} 1\n", "korvane_polls_total{result=\"error\"} 1\n",
                           "korvane_tasks_handled_total{type=\"qmclone\"} 1\n",
                           "korvane_tasks_handled_total{type=\"qmcreate\"} 0\n", "korvane_guests_adjusted_total 1\n",
                           "korvane_guest_writes_failed_total 1\n", "korvane_rule_changes_total{rule=\"io_limits\"} 1\n",
                           "korvane_findings{check=\"backup_coverage\",severity=\"warning\"} 2\n",
                           "korvane_findings{check=\"backup_coverage\",severity=\"critical\"} 0\n",
                           "korvane_check_failed{check=\"zfs_health\"} 1\n",
                           "korvane_check_failed{check=\"backup_coverage\"} 0\n",
                           "korvane_report_last_sent_timestamp_seconds 1699999000.000\n",
                           "korvane_unit_restarts{unit=\"pvestatd.service\"} 2\n",
                           "korvane_unit_gave_up{unit=\"a\\\"b\\\\c\\nd.service\"} 1\n"}) {
    EXPECT_THAT(moved, HasSubstr(line));
  }
  // a failed check has no findings to count
  EXPECT_THAT(moved, Not(HasSubstr("korvane_findings{check=\"zfs_health\"")));
}

// The file must equal Text() exactly, have mode 0644, leave no .tmp file behind and log nothing on
// success.
TEST(Metrics, WritesTheWholeFileWithMode0644) {
  Fixture f;
  f.metrics.Polled(true);
  f.metrics.Write();
  EXPECT_EQ(ReadFile(f.dir / "korvane.prom"), f.metrics.Text());
  EXPECT_EQ(std::filesystem::status(f.dir / "korvane.prom").permissions(),
            std::filesystem::perms(0644));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "korvane.prom.tmp"));
  EXPECT_EQ(f.sink->Text(), "");
}

TEST(Metrics, AFailedWriteWarnsOncePerKindUntilOneSucceeds) {
  Fixture f;
  // a directory in the file's place: renaming over it fails
  std::filesystem::create_directories(f.dir / "korvane.prom" / "x");
  f.metrics.Write();
  f.metrics.Write();
  // Two failures in a row give one warning.
  ASSERT_EQ(f.sink->Lines().size(), 1u) << f.sink->Text();
  EXPECT_THAT(f.sink->Lines()[0], HasSubstr("level=WARN msg=\"metrikdatei nicht geschrieben\""));
  EXPECT_THAT(f.sink->Lines()[0], HasSubstr("fehler=\"metrikdatei übernehmen: "));

  std::filesystem::remove_all(f.dir / "korvane.prom");
  // This write succeeds, logs nothing, and clears the remembered failure.
  f.metrics.Write();
  EXPECT_EQ(f.sink->Lines().size(), 1u);
  std::filesystem::remove(f.dir / "korvane.prom");
  std::filesystem::create_directories(f.dir / "korvane.prom" / "x");
  f.metrics.Write();
  // The failure after the good write is warned about again.
  EXPECT_EQ(f.sink->Lines().size(), 2u) << "a failure after a good write is told again";
}

TEST(Metrics, ValidateRefusesADirectoryThatDoesNotExist) {
  TempDir dir;
  // Settings without a path are accepted, as is a file in an existing directory; a missing parent
  // directory is named in the error.
  EXPECT_TRUE(Validate(Settings{}));
  EXPECT_TRUE(Validate(Settings{(dir / "k.prom").string()}));
  auto missing = Validate(Settings{(dir / "nirgends" / "k.prom").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "textfile: verzeichnis " + (dir / "nirgends").string() + " gibt es nicht");
}

}  // namespace
}  // namespace korvane::metrics
