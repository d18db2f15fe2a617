#include "base/stop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace korvane::base {
namespace {

using namespace std::chrono_literals;
using Steady = Ticker::SteadyClock;

bool blocked(int sig) {
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, sig) == 1;
}

bool pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

// Waits (up to a minute, so a fault fails instead of hanging) for stop.
bool stopArrives(std::stop_token token) { return !SleepFor(token, 60s) && token.stop_requested(); }

TEST(SignalStop, SignalsBecomeStop) {
  for (int sig : {SIGTERM, SIGINT}) {
    ASSERT_FALSE(blocked(sig));
    SignalStop stop;
    EXPECT_TRUE(blocked(SIGINT));
    EXPECT_TRUE(blocked(SIGTERM));
    EXPECT_FALSE(stop.Token().stop_requested());
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(stopArrives(stop.Token())) << sig;
    // A second signal while still bound is taken too, not fatal.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    for (int i = 0; i < 6000 && pending(sig); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(pending(sig));
    stop.Release();
    EXPECT_FALSE(blocked(sig));
  }
}

TEST(SignalStop, ThreadsStartedLaterInheritTheBlock) {
  SignalStop stop;
  bool inThread = false;
  std::thread([&] { inThread = blocked(SIGTERM) && blocked(SIGINT); }).join();
  EXPECT_TRUE(inThread);
}

TEST(SignalStop, ReleaseRestoresTheMaskWithoutStopping) {
  // A signal blocked before stays blocked; the two stop signals are free again.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  {
    SignalStop stop;
    stop.Release();
    stop.Release();  // idempotent, and the destructor runs it once more
    EXPECT_FALSE(stop.Token().stop_requested());
    EXPECT_FALSE(blocked(SIGTERM));
    EXPECT_FALSE(blocked(SIGINT));
    EXPECT_TRUE(blocked(SIGUSR1));
  }
  EXPECT_TRUE(blocked(SIGUSR1));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // The destructor alone releases too.
  { SignalStop stop; }
  EXPECT_FALSE(blocked(SIGTERM));
}

// Once released, SIGTERM has its default effect again: it ends the process.
TEST(SignalStop, AfterReleaseTheSignalKills) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    {
      SignalStop stop;
      stop.Release();
    }
    ::kill(::getpid(), SIGTERM);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(NextTick, DropsMissedTicksButHoldsOne) {
  const Steady::time_point t0{};
  const Duration p = 10s;
  struct Case {
    Duration now;  // when the tick due at t0 was taken
    Duration want;
  };
  const Case cases[] = {
      {0s, 10s},   // on time
      {9s, 10s},   // late but within the period: the grid stays
      {10s, 20s},  // a whole period late: that tick is dropped
      {55s, 60s},  // five missed, all dropped
      {-1s, 10s},  // (never happens: taken before due)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextTick(t0, p, t0 + c.now) - t0, c.want) << c.now.count();
  }
}

TEST(Ticker, StopEndsTheWait) {
  Ticker ticker(1h);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(ticker.Wait(stopped.get_token()));

  std::stop_source later;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  EXPECT_FALSE(ticker.Wait(later.get_token()));
}

TEST(Ticker, WaitsOnePeriodThenKeepsTheGrid) {
  const Duration p = 40ms;
  const auto t0 = Steady::now();
  Ticker ticker(p);
  std::stop_source stop;

  // The caller's first pass comes before the first wait: one period.
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_GE(Steady::now() - t0, p);

  // Busy past two more ticks: the next wait takes one held tick, the one
  // after that waits for the following grid point instead of catching up.
  std::this_thread::sleep_until(t0 + 3 * p + p / 2);
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_GE(Steady::now() - t0, 4 * p);
}

TEST(SleepFor, SleepsOrStops) {
  std::stop_source stop;
  const auto t0 = Steady::now();
  EXPECT_TRUE(SleepFor(stop.get_token(), 20ms));
  EXPECT_GE(Steady::now() - t0, 20ms);
  EXPECT_TRUE(SleepFor(stop.get_token(), Duration::zero()));
  EXPECT_TRUE(SleepFor(stop.get_token(), -5s));

  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(SleepFor(stop.get_token(), 1h));
  EXPECT_FALSE(SleepFor(stop.get_token(), Duration::zero()));
}

}  // namespace
}  // namespace korvane::base
