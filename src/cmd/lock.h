#pragma once
// One run at a time per state file: the service and -sweep hold an exclusive
// lock beside the state file for their whole run, so that two of them never
// handle the same guest or restart the same unit.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace korvane::cmd {

// "<state file>.lock".
std::filesystem::path LockPathFor(const std::filesystem::path& stateFile);

// An flock on a file that holds the holder's process id. The kernel drops it
// with the process, however that ends, so there is never a stale lock; the
// descriptor is not passed on to child processes, which may outlive a kill.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock at once or fails: "korvane läuft bereits (pid %d, sperre %s)"
  // when another process holds it. Makes the file's directory when missing.
  base::Status Take(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

}  // namespace korvane::cmd
