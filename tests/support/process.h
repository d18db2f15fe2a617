#pragma once
// Child processes for tests and benchmarks: a program started with a changed
// environment and a given stdin, its stdout and stderr captured in files that
// can be read while it runs, signals, and waiting with a time limit.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

class TempDir;

struct Command {
  std::vector<std::string> argv{};  // argv[0] is the program's path; PATH is not searched
  std::vector<std::string> env{};   // NAME=value entries, each replacing an inherited NAME
  std::vector<std::string> unsetEnv{};  // inherited variables not passed on
  std::string input{};  // the whole of stdin; empty: /dev/null
  // stdout and stderr go to <streams>.out and <streams>.err (and stdin comes
  // from <streams>.in); empty: a directory that goes with the process.
  std::filesystem::path streams{};
  // SIGKILL for the child when the thread that started it ends, so no child
  // outlives an aborted test run.
  bool dieWithParent = true;
  // A terminal device (a pseudo-terminal's slave): the child runs in a
  // session of its own with it as controlling terminal, stdin, stdout and
  // stderr; input and streams are not used then.
  std::filesystem::path terminal{};
};

class Process {
 public:
  // Waiting ended at the time limit: the child was killed.
  static constexpr int kTimedOut = -1;

  // Starts the child with empty signal mask, default signal dispositions and
  // no descriptors but 0, 1 and 2. Throws std::runtime_error when it cannot
  // be started (missing program, no permission).
  explicit Process(Command command);
  // A child still running is killed (SIGKILL) and reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Out() const;  // what it wrote so far; empty on a terminal
  std::string Err() const;

  void Signal(int signal) const;
  // The exit status, or 128 + signal; kTimedOut when it did not end within limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The status when it has ended, without waiting.
  std::optional<int> Poll();
  // SIGTERM, then Wait.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  std::unique_ptr<TempDir> own_;  // where the streams go when the command names no place
  std::filesystem::path streams_;  // empty when the child writes to a terminal
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct ProcessResult {
  int status = Process::kTimedOut;  // as Process::Wait
  std::string out, err;
};

// Runs the command to its end, killing it at the limit.
ProcessResult RunProcess(Command command, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace korvane::testing
