#pragma once
// The one way this program waits for a descriptor: until it is ready, stop
// is requested or a deadline passes, whichever comes first. A stop request
// wakes the poll through an eventfd of the waiter's own, so Ctrl-C reaches a
// wait for the network, a child process or the terminal at once.

#include <poll.h>

#include <chrono>
#include <optional>
#include <span>
#include <stop_token>

#include "base/descriptor.h"
#include "base/error.h"

namespace korvane::base {

class Waiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

  // Why a wait ended. A stop outranks a descriptor that is ready at the same
  // time; a deadline that has passed outranks both.
  enum class Woken { Ready, Stopped, Expired };

  explicit Waiter(std::stop_token stop);
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // 0 when the waiter works, else the errno of the eventfd it could not make;
  // every Wait then fails with "eventfd: <text>".
  int SetupError() const { return setupError_; }

  // Waits until one of fds has an event (their revents say which), stop is
  // requested or deadline has passed. Fails only when poll fails
  // ("poll: <text>").
  Result<Woken> Wait(std::span<pollfd> fds, Clock::time_point deadline = kNoDeadline);
  Result<Woken> Wait(int fd, short events, Clock::time_point deadline = kNoDeadline);

 private:
  // Marks the eventfd readable; runs on the thread that requests stop.
  struct Wake {
    int fd;
    void operator()() const;
  };

  Descriptor wake_;
  int setupError_ = 0;
  // Declared after wake_, so it is gone before the descriptor is closed and
  // a late stop cannot write to a number that is reused meanwhile.
  std::optional<std::stop_callback<Wake>> onStop_;
};

}  // namespace korvane::base
