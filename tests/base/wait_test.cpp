#include "base/wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace korvane::base {
namespace {

using namespace std::chrono_literals;
using Woken = Waiter::Woken;

// A pipe whose read end is readable once something was written.
struct Pipe {
  Descriptor read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
  void Fill() { EXPECT_EQ(::write(write.Get(), "x", 1), 1); }
};

// Far enough away that a wait ending there means the wake-up was missed.
Waiter::Clock::time_point farAway() { return Waiter::Clock::now() + 60s; }

TEST(Waiter, EndsForTheFirstOfReadyStopAndDeadline) {
  {
    Pipe pipe;
    pipe.Fill();
    Waiter waiter{std::stop_token()};
    pollfd fds[2] = {{pipe.write.Get(), POLLOUT, 0}, {pipe.read.Get(), POLLIN, 0}};
    EXPECT_EQ(waiter.Wait(fds, farAway()), Woken::Ready);
    EXPECT_NE(fds[1].revents & POLLIN, 0) << "revents tell which descriptor is ready";
  }
  {
    Pipe pipe;
    Waiter waiter{std::stop_token()};
    EXPECT_EQ(waiter.Wait(pipe.read.Get(), POLLIN, Waiter::Clock::now() + 20ms), Woken::Expired);
  }
  {
    // A deadline that has passed ends the wait although the descriptor is ready.
    Pipe pipe;
    pipe.Fill();
    Waiter waiter{std::stop_token()};
    EXPECT_EQ(waiter.Wait(pipe.read.Get(), POLLIN, Waiter::Clock::now() - 1ms), Woken::Expired);
  }
}

TEST(Waiter, AStopWakesAWaitAtOnce) {
  Pipe pipe;
  std::stop_source stop;
  Waiter waiter(stop.get_token());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(waiter.Wait(pipe.read.Get(), POLLIN, farAway()), Woken::Stopped);
  // Without a deadline as well, and for every later wait.
  EXPECT_EQ(waiter.Wait(pipe.read.Get(), POLLIN), Woken::Stopped);
}

TEST(Waiter, AStopBeforehandOutranksAReadyDescriptor) {
  Pipe pipe;
  pipe.Fill();
  std::stop_source stop;
  stop.request_stop();
  Waiter waiter(stop.get_token());
  EXPECT_EQ(waiter.Wait(pipe.read.Get(), POLLIN, farAway()), Woken::Stopped);
}

}  // namespace
}  // namespace korvane::base
