#pragma once
// The report section of the configuration: its keys, defaults and
// validation, apart from the reporter so that the configuration can hold it.

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/error.h"
#include "mode/mode.h"

namespace korvane::report {

struct Settings {
  mode::Mode Mode = mode::Mode::Off();
  std::string Node{};                                  // the node that sends the report
  base::Duration Every = std::chrono::hours(24 * 7);  // least time between two reports

  template <class V>
  void Fields(V&& v) {
    v("mode", Mode);
    v("node", Node);
    v("every", Every);
  }
};

// Mode off, no node, every seven days.
inline Settings DefaultSettings() { return Settings{}; }

// Off passes as it is; otherwise the node must be named and every be at least 1h.
inline base::Status Validate(const Settings& settings) {
  constexpr base::Duration kLeastEvery = std::chrono::hours(1);
  if (settings.Mode.IsOff()) return base::Ok();
  if (settings.Node.empty()) {
    return base::Fail(
        "node fehlt: ohne ihn verschickt jede instanz denselben bericht — bei einer installation je node also "
        "einmal pro node");
  }
  if (settings.Every < kLeastEvery) {
    return base::Failf("every muss mindestens 1h sein, ist {}", base::FormatDuration(settings.Every));
  }
  return base::Ok();
}

}  // namespace korvane::report
