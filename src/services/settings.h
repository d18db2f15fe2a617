#pragma once
// The services section of the configuration: its keys, defaults and
// validation, apart from the monitor so that the configuration can hold it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/error.h"
#include "base/quote.h"
#include "mode/mode.h"

namespace korvane::services {

struct Settings {
  mode::Mode Mode = mode::Mode::Off();
  std::vector<std::string> Units{"pvestatd.service"};  // full unit names, checked in this order
  int64_t RestartLimit = 3;                             // restarts of one unit before giving up
  base::Duration StableAfter = std::chrono::hours(24);  // up this long: the counter starts again

  template <class V>
  void Fields(V&& v) {
    v("mode", Mode);
    v("units", Units);
    v("restart_limit", RestartLimit);
    v("stable_after", StableAfter);
  }
};

// Mode off, pvestatd.service, three restarts, stable after a day.
inline Settings DefaultSettings() { return Settings{}; }

// Off passes whatever the rest holds; otherwise every field must make sense.
inline base::Status Validate(const Settings& settings) {
  constexpr base::Duration kLeastStableAfter = std::chrono::hours(1);
  if (settings.Mode.IsOff()) return base::Ok();
  if (settings.Units.empty()) return base::Fail("units fehlt: ohne dienst hätte der monitor nichts zu tun");
  for (const auto& unit : settings.Units) {
    if (unit.empty()) return base::Fail("units enthält einen leeren eintrag");
    // systemctl would read such a name as one of its options.
    if (unit.starts_with('-')) return base::Failf("units enthält einen ungültigen eintrag {}", base::Quote(unit));
  }
  if (settings.RestartLimit < 1) {
    return base::Failf("restart_limit muss mindestens 1 sein, ist {}", settings.RestartLimit);
  }
  if (settings.StableAfter < kLeastStableAfter) {
    return base::Failf("stable_after muss mindestens 1h sein, ist {}", base::FormatDuration(settings.StableAfter));
  }
  return base::Ok();
}

}  // namespace korvane::services
