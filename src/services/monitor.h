#pragma once
// The service monitor: watches chosen systemd units of this node, restarts a
// crashed one up to a limit, then stops and sends one mail; a unit that has
// run long enough again has its crashes forgotten. The counters live in
// services.json, so a restart of the program keeps them.

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/times.h"
#include "logging/logger.h"
#include "mail/senders.h"
#include "metrics/metrics.h"
#include "services/settings.h"
#include "services/state.h"
#include "services/systemd.h"

namespace korvane::services {

// What one step of a pass did: whether the counters changed, and what went
// wrong. Both may be set: a failed restart still counts.
struct Step {
  bool changed = false;
  base::Status status = base::Ok();
};

class Monitor {
 public:
  using Clock = std::function<base::Time()>;

  Monitor(Settings settings, std::string node, std::unique_ptr<Systemd> systemd,
          std::unique_ptr<mail::Sender> sender, logging::Logger log, State loaded, Clock now = base::Clock::now);

  // The loop: a tick at once, then one at every tick of interval; returns on stop.
  void Run(std::stop_token stop, base::Duration interval);
  // One tick: a pass over all units; saves the counters when one changed.
  void Tick(std::stop_token stop);
  // Where the counters go after every pass; none by default.
  void SetMetrics(std::shared_ptr<metrics::Metrics> figures) { metrics_ = std::move(figures); }

  // The steps of a pass (exposed for tests).
  Step inspect(std::stop_token stop, const std::string& unit);
  bool noteStable(const std::string& unit, base::Time since);
  Step handleFailure(std::stop_token stop, const std::string& unit);
  bool giveUp(std::stop_token stop, const std::string& unit, int64_t restarts);
  mail::Message message(const std::string& unit, int64_t restarts) const;


 private:
  Settings settings_;
  std::string node_;
  std::unique_ptr<Systemd> systemd_;
  std::unique_ptr<mail::Sender> mail_;
  logging::Logger log_;
  State state_;
  Clock now_;
  std::shared_ptr<metrics::Metrics> metrics_;

  void publish();
};

// Loads the counters from statePath and makes the monitor with systemctl.
// Fails only with the state file's reading and decoding errors.
base::Result<std::unique_ptr<Monitor>> New(Settings settings, std::string node, const std::filesystem::path& statePath,
                                           std::unique_ptr<mail::Sender> sender, logging::Logger log);

}  // namespace korvane::services
