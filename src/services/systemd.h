#pragma once
// Access to systemd: the state of a unit and its restart, through the
// systemctl command of this node.

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/times.h"

namespace korvane::services {

// The state of one unit at one moment.
struct UnitStatus {
  bool Known = false;   // LoadState is exactly "loaded"
  bool Failed = false;  // ActiveState is exactly "failed"
  bool Active = false;  // ActiveState is exactly "active"
  base::Time Since{};   // when it last became active; only set while Active
};

// How the monitor reaches systemd; tests put another implementation in its place.
class Systemd {
 public:
  virtual ~Systemd() = default;
  virtual base::Status Restart(std::stop_token stop, const std::string& unit) = 0;
  virtual base::Result<UnitStatus> Status(std::stop_token stop, const std::string& unit) = 0;
};

// What a failed restart quotes of systemctl's output, at most: its end,
// which holds the reason.
inline constexpr size_t kRestartOutputTail = 4 * 1024;

// Runs systemctl (found through PATH, no shell, the unit as one argument);
// a stop kills the running command.
class Systemctl : public Systemd {
 public:
  base::Status Restart(std::stop_token stop, const std::string& unit) override;
  base::Result<UnitStatus> Status(std::stop_token stop, const std::string& unit) override;
};

// Reads the KEY=VALUE lines of systemctl show.
base::Result<UnitStatus> parseStatus(std::string_view output);
// "@SECONDS" or "SECONDS" since the epoch.
base::Result<base::Time> parseTimestamp(std::string_view text);

}  // namespace korvane::services
