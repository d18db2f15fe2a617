#pragma once
// -check: the advice checks of the own node, run once, their findings
// printed on standard output: grouped prose (the default), one JSON
// document, or a monitoring plugin's status line and exit status.

#include <cstdio>
#include <stop_token>
#include <string>
#include <vector>

#include "advice/advice.h"
#include "base/error.h"
#include "base/times.h"
#include "cmd/flags.h"
#include "config/config.h"
#include "proxmox/client.h"

namespace korvane::cmd {

// The exit statuses of the monitoring-plugin convention.
inline constexpr int kPluginOK = 0;
inline constexpr int kPluginWarning = 1;
inline constexpr int kPluginCritical = 2;
inline constexpr int kPluginUnknown = 3;

// The findings as -check prints them: "N Befund(e):" and one block per
// group, or the one line that says there are none.
std::string findingsText(const std::vector<advice::Finding>& findings);

// What the JSON document says about the run besides the checks.
struct RunInfo {
  std::string Version;  // korvane's
  std::string Node;     // the own node, whose checks ran
  base::Time Time;      // when the run ended
};

// One JSON document: the run, every check of set in registry order with its
// status and findings (also when another check failed), and a summary.
std::string findingsJSON(const advice::Set& set, const advice::Outcome& outcome, const RunInfo& info);

// The plugin's output and exit status.
struct PluginReport {
  std::string Text;
  int Status = kPluginOK;
};

// The status line with its performance data, one line per finding (the
// critical ones first) and one per failed check.
PluginReport pluginReport(const advice::Set& set, const advice::Outcome& outcome);

// "KORVANE UNKNOWN - <error>": any error of a plugin run that kept the checks
// from running (a configuration that does not load, a client that cannot be made).
std::string pluginUnknown(const base::Error& error);

// Runs the own node's checks against the cluster. Findings go to out; when a
// check fails, one "nicht geprüft:" line per failure goes to err, nothing to
// out, and the run fails.
base::Status runChecks(std::stop_token stop, const config::Config& cfg, proxmox::Cluster& cluster,
                       std::FILE* out = stdout, std::FILE* err = stderr);

// How -check writes its result.
struct CheckOutput {
  OutputFormat Format = OutputFormat::Text;
  std::string Version;                    // for the JSON document
  base::Time (*Now)() = base::Clock::now;  // when the run ended, for the JSON document
};

// runChecks in the format of output. The exit status on success: 0 in text
// and JSON; with the plugin that of the plugin's status, UNKNOWN (3) also
// when a check failed. Text and JSON fail as runChecks does when a check
// failed; JSON has printed its document all the same.
base::Result<int> runChecksAs(std::stop_token stop, const config::Config& cfg, proxmox::Cluster& cluster,
                              const CheckOutput& output, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace korvane::cmd
