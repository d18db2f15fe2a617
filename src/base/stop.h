#pragma once
// Cancellation: a stop source bound to SIGINT/SIGTERM, and a ticker whose
// wait ends early when stop is requested.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/duration.h"

namespace korvane::base {

// Blocks SIGINT and SIGTERM in the calling thread (and so in threads started
// later) and turns the first of them into request_stop() on one waiting
// thread. Release() (or the destructor) restores the previous mask, so the
// two signals have their default effect again. Create it before any other
// thread is started.
class SignalStop {
 public:
  SignalStop();
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  void Release();

 private:
  struct Impl;
  std::stop_source source_;
  std::unique_ptr<Impl> impl_;
};

// A wait-or-stop ticker: Wait() returns true at the next tick, false as soon
// as stop is requested. Ticks that fell due while the caller was busy are
// held at most once; further missed ticks are dropped.
class Ticker {
 public:
  using SteadyClock = std::chrono::steady_clock;
  explicit Ticker(Duration period);

  bool Wait(std::stop_token stop);

 private:
  Duration period_;
  SteadyClock::time_point next_;
};

// The schedule behind Ticker: after a tick that was due at `due` has been
// taken at `now` (not before `due`), the next tick is the first point of the
// grid due + k*period that lies after now. Ticks missed in between are dropped.
Ticker::SteadyClock::time_point NextTick(Ticker::SteadyClock::time_point due, Duration period,
                                         Ticker::SteadyClock::time_point now);

// Sleeps for d or until stop; returns false when stopped.
bool SleepFor(std::stop_token stop, Duration d);

}  // namespace korvane::base
