#include "base/stop.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

namespace korvane::base {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits on a private condition variable until the deadline or stop.
// Returns false when stop was requested.
bool waitUntil(std::stop_token& stop, Ticker::SteadyClock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

struct SignalStop::Impl {
  sigset_t previous{};
  pthread_t owner{};
  std::atomic<bool> released{false};
  std::thread waiter;
};

SignalStop::SignalStop() : impl_(std::make_unique<Impl>()) {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &impl_->previous);
  impl_->owner = pthread_self();
  // The waiter inherits the block and takes the signals synchronously. It
  // keeps taking them after the first, so a second Ctrl-C does not kill the
  // process while it winds down; Release() hands them back.
  impl_->waiter = std::thread([impl = impl_.get(), source = source_] () mutable {
    const sigset_t wanted = stopSignals();
    for (;;) {
      siginfo_t info;
      const int sig = sigwaitinfo(&wanted, &info);
      if (impl->released.load()) return;
      if (sig < 0) continue;  // EINTR
      source.request_stop();
    }
  });
}

SignalStop::~SignalStop() { Release(); }

void SignalStop::Release() {
  if (!impl_ || impl_->released.exchange(true)) return;
  // Wake the waiter with a signal aimed at that thread alone; it sees the
  // flag and ends without requesting stop.
  pthread_kill(impl_->waiter.native_handle(), SIGTERM);
  impl_->waiter.join();
  // Another thread's mask cannot be changed; restore only where it was set.
  if (pthread_equal(impl_->owner, pthread_self())) {
    pthread_sigmask(SIG_SETMASK, &impl_->previous, nullptr);
  }
}

Ticker::Ticker(Duration period)
    // A period below one nanosecond would make the loop spin; treat it as 1ns.
    : period_(period > Duration::zero() ? period : Duration(1)),
      next_(SteadyClock::now() + period_) {}

Ticker::SteadyClock::time_point NextTick(Ticker::SteadyClock::time_point due, Duration period,
                                         Ticker::SteadyClock::time_point now) {
  if (now < due) return due + period;
  const auto missed = (now - due) / period;  // whole periods since the tick that was taken
  return due + period * (missed + 1);
}

bool Ticker::Wait(std::stop_token stop) {
  if (stop.stop_requested()) return false;
  auto now = SteadyClock::now();
  if (now < next_) {
    if (!waitUntil(stop, next_)) return false;
    now = next_;
  }
  next_ = NextTick(next_, period_, now);
  return true;
}

bool SleepFor(std::stop_token stop, Duration d) {
  if (stop.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  return waitUntil(stop, Ticker::SteadyClock::now() + d);
}

}  // namespace korvane::base
