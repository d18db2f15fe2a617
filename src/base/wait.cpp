/*
 * Polls the caller's descriptors together with the waiter's own eventfd, which the stop callback
 * writes to when stop is requested, so a stop ends the ppoll at once. Wait places the eventfd
 * first in a fixed array, copies the caller's pollfds after it, recomputes the time left before
 * each poll, and retries after EINTR. It copies revents back to the caller only when the eventfd
 * stayed quiet.
 */
#include "base/wait.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdint>

#include "base/oserror.h"

namespace korvane::base {

namespace {

// The wake-up descriptor and the caller's; no caller watches more than three.
constexpr size_t kMaxDescriptors = 5;

// Only called with a positive time left; for example, 1.5s becomes {1, 500000000}.
timespec toTimespec(Waiter::Clock::duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return {static_cast<time_t>(whole.count()), static_cast<long>(rest.count())};
}

}  // namespace

void Waiter::Wake::operator()() const {
  const uint64_t one = 1;
  // Nothing reads the eventfd, so once written it stays readable and every later Wait returns
  // Stopped at once.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

Waiter::Waiter(std::stop_token stop) : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_.Valid()) {
    setupError_ = errno;
    return;
  }
  // Runs at once when stop was requested already.
  onStop_.emplace(std::move(stop), Wake{wake_.Get()});
}

Result<Waiter::Woken> Waiter::Wait(std::span<pollfd> fds, Clock::time_point deadline) {
  if (setupError_ != 0) return Failf("eventfd: {}", ErrnoText(setupError_));
  // Slot 0 holds the eventfd, so fds may hold at most four entries.
  assert(fds.size() < kMaxDescriptors);
  std::array<pollfd, kMaxDescriptors> all{};
  all[0] = {wake_.Get(), POLLIN, 0};
  std::copy(fds.begin(), fds.end(), all.begin() + 1);
  const nfds_t count = fds.size() + 1;
  for (;;) {
    timespec timeout{};
    const timespec* limit = nullptr;
    if (deadline != kNoDeadline) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Woken::Expired;
      timeout = toTimespec(left);
      limit = &timeout;
    }
    if (::ppoll(all.data(), count, limit, nullptr) < 0) {
      if (errno == EINTR) continue;
      return Failf("poll: {}", ErrnoText(errno));
    }
    // Checked before the caller's descriptors, so a stop wins over readiness, and the caller's
    // revents are then left as they were.
    if (all[0].revents != 0) return Woken::Stopped;
    bool ready = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i + 1].revents;
      ready = ready || fds[i].revents != 0;
    }
    // Otherwise the loop polls again; after a poll timeout, the next round's deadline check
    // returns Expired.
    if (ready) return Woken::Ready;
  }
}

Result<Waiter::Woken> Waiter::Wait(int fd, short events, Clock::time_point deadline) {
  pollfd one{fd, events, 0};
  return Wait(std::span<pollfd>(&one, 1), deadline);
}

}  // namespace korvane::base
