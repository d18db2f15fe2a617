#pragma once
// The service's figures for Prometheus: counters and gauges that the
// watcher, the service monitor and the report feed, written whole as a file
// in the text exposition format for node_exporter's textfile collector.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/times.h"
#include "logging/logger.h"

namespace korvane::metrics {

// The metrics section (top level, and per node on top of it): the file the
// service writes its figures to. Empty: no file.
struct Settings {
  std::string Textfile;

  template <class V>
  void Fields(V&& v) {
    v("textfile", Textfile);
  }
};

// A file in a directory that does not exist would fail at every write.
base::Status Validate(const Settings& settings);

// What one check of a report run came to.
struct CheckFigures {
  std::string Check;
  bool Failed = false;
  int64_t Critical = 0;
  int64_t Warning = 0;
};

// One unit of the service monitor.
struct UnitFigures {
  std::string Unit;
  int64_t Restarts = 0;
  bool GaveUp = false;
};

// The figures of one process: the counters start at 0 with it. Safe to feed
// and write from several threads.
class Metrics {
 public:
  using Clock = std::function<base::Time()>;

  Metrics(std::filesystem::path textfile, std::string version, std::string build, logging::Logger log,
          Clock now = base::Clock::now);

  // Label values that count from the start at 0, so that the first one of
  // them shows as an increase.
  void Expect(const std::vector<std::string>& taskTypes, const std::vector<std::string>& rules);

  // The watcher.
  void Polled(bool ok);
  void TaskHandled(const std::string& type);
  void GuestAdjusted();
  void GuestWriteFailed();
  void RuleChanged(const std::string& rule);
  // A report run: every check that ran; those that did not run are dropped.
  void ChecksRan(const std::vector<CheckFigures>& checks);
  void ReportSent(base::Time when);
  // The service monitor's counters, all units at once.
  void Units(const std::vector<UnitFigures>& units);

  // The whole file in the text exposition format.
  std::string Text() const;
  // Writes Text to the file whole (temp file, rename; mode 0644). A failure
  // logs one WARN line per kind of failure until a write succeeds again;
  // it never stops the service.
  void Write();

 private:
  std::string textLocked() const;

  const std::filesystem::path textfile_;
  const std::string version_;
  const std::string build_;
  logging::Logger log_;
  Clock now_;
  const base::Time started_;

  mutable std::mutex mu_;
  std::map<std::string, int64_t> polls_{{"error", 0}, {"ok", 0}};
  std::optional<base::Time> lastSuccess_;
  std::map<std::string, int64_t> tasks_;
  int64_t adjusted_ = 0;
  int64_t writesFailed_ = 0;
  std::map<std::string, int64_t> ruleChanges_;
  std::vector<CheckFigures> checks_;
  std::optional<base::Time> reportSent_;
  std::vector<UnitFigures> units_;
  std::set<std::string> warned_;  // the kinds of failure of the file already logged
};

}  // namespace korvane::metrics
