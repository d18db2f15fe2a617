#pragma once
// The periodic report: runs the node's advice checks at a fixed interval and
// tells the administrator what they found, in mode enforce as one mail with
// the grouped findings, in mode report as one log line per finding. One node
// of the cluster sends it; the time of the last completed report is kept in a
// state file, so a restart neither repeats a report nor shifts the interval.

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "advice/advice.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/times.h"
#include "logging/logger.h"
#include "mail/senders.h"
#include "metrics/metrics.h"
#include "proxmox/client.h"
#include "report/settings.h"
#include "report/state.h"

namespace korvane::report {

class Reporter {
 public:
  using Clock = std::function<base::Time()>;

  Reporter(Settings settings, std::string node, advice::Set checks, proxmox::Cluster& cluster,
           std::unique_ptr<mail::Sender> sender, logging::Logger log, State loaded,
           Clock now = base::Clock::now);

  // Whether this node sends the report: the configured node, compared exactly.
  bool Responsible() const;

  // The loop: a first tick at once, then one at every tick of interval;
  // returns when stop is requested.
  void Run(std::stop_token stop, base::Duration interval);
  // One tick: when the report is due, run the checks and report what they
  // found. A run that a stop cut off sends and stores nothing.
  void Tick(std::stop_token stop);
  // Where each run's findings go; none by default.
  void SetMetrics(std::shared_ptr<metrics::Metrics> figures);

  // The steps of a tick (exposed for tests).
  bool due() const;
  void send(std::stop_token stop, const std::vector<advice::Finding>& findings);
  void markDone();
  mail::Message message(const std::vector<advice::Finding>& findings) const;


 private:
  void logFindings(const std::vector<advice::Finding>& findings) const;
  void publish(const advice::Outcome& outcome);

  Settings settings_;
  std::string node_;
  advice::Set checks_;
  proxmox::Cluster& cluster_;
  std::unique_ptr<mail::Sender> mail_;
  logging::Logger log_;
  State state_;
  Clock now_;
  std::shared_ptr<metrics::Metrics> metrics_;
};

// Loads the state file at statePath and makes the reporter. Fails only with
// the state file's reading and decoding errors.
base::Result<std::unique_ptr<Reporter>> New(Settings settings, std::string ownNode,
                                            const std::filesystem::path& statePath, advice::Set checks,
                                            proxmox::Cluster& cluster, std::unique_ptr<mail::Sender> sender,
                                            logging::Logger log, Reporter::Clock now = base::Clock::now);

}  // namespace korvane::report
