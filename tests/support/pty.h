#pragma once
// A program on a pseudo-terminal of its own, used as a person would use it:
// keys typed (Enter is "\r", Ctrl-C "\x03", which the terminal turns into
// SIGINT), and what the terminal shows read back, echo of the keys included.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "support/process.h"

namespace korvane::testing {

class Terminal {
 public:
  // Starts command as a Process with the terminal as its stdin, stdout,
  // stderr and controlling terminal, in a session of its own. input and
  // streams are not used. Throws std::runtime_error when it cannot be
  // started.
  explicit Terminal(const Command& command);
  // A program still running is killed (SIGKILL) and reaped.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void Type(std::string_view keys);

  // Everything the terminal has shown so far, with "\r\n" as "\n".
  std::string Screen();
  // Waits until text appears behind the place where the last Expect found
  // its text, and moves that place behind it; false when it does not within
  // limit (or the program ended without showing it).
  bool Expect(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The exit status (128 + signal when killed by one); Process::kTimedOut
  // when it did not end within limit, after which it is killed.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  // Takes what the terminal shows within wait: some, nothing yet, or nothing
  // ever again.
  enum class Pumped { Data, Idle, Closed };
  Pumped pump(std::chrono::milliseconds wait);

  int master_ = -1;
  std::unique_ptr<Process> process_;
  std::string shown_;  // raw, as read
  size_t cursor_ = 0;  // in Screen()'s text
};

}  // namespace korvane::testing
