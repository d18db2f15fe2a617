#pragma once
// The shape of every service loop: a pass at once, then one at every tick,
// until the stop.

#include <functional>
#include <stop_token>

#include "base/duration.h"
#include "base/stop.h"

namespace korvane::base {

// Runs pass at once and again at every tick of a Ticker of the period (ticks
// missed while a pass ran are held at most once); returns as soon as stop is
// requested, at the latest when the pass that runs has ended.
inline void RunEvery(std::stop_token stop, Duration period, const std::function<void(std::stop_token)>& pass) {
  Ticker ticker(period);
  for (;;) {
    pass(stop);
    if (!ticker.Wait(stop)) return;
  }
}

}  // namespace korvane::base
