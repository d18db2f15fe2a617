#include "cmd/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/oserror.h"

namespace korvane::cmd {
namespace {

// The holder writes its id right after taking the lock; a reader that comes
// in between waits this long for it.
constexpr int kHolderReadTries = 50;
constexpr auto kHolderReadPause = std::chrono::milliseconds(10);

// The process id in the lock file; 0 when it holds none.
long holderIn(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  long pid = 0;
  if (got > 0) std::from_chars(text, text + got, pid);
  return pid;
}

long waitForHolder(int fd) {
  for (int i = 0; i < kHolderReadTries; ++i) {
    if (const long pid = holderIn(fd); pid > 0) return pid;
    std::this_thread::sleep_for(kHolderReadPause);
  }
  return 0;
}

base::Status writeOwnPid(int fd) {
  const std::string text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return base::Fail(base::ErrnoText(errno));
  }
  return base::Ok();
}

}  // namespace

std::filesystem::path LockPathFor(const std::filesystem::path& stateFile) {
  std::filesystem::path path = stateFile;
  path += ".lock";
  return path;
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status RunLock::Take(const std::filesystem::path& path) {
  const std::string place = fmt::format("sperre {}", path.string());
  std::error_code made;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), made);
  if (made) return base::Fail(fmt::format("{} anlegen: {}", place, base::ErrnoText(made.value())));
  // No O_TRUNC: the file names the holder until the new one has the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", path.string(), errno).Wrap(place + " anlegen"));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return base::Fail(fmt::format("{} nehmen: {}", place, base::ErrnoText(err)));
    }
    const long holder = waitForHolder(fd);
    ::close(fd);
    return base::Failf("korvane läuft bereits (pid {}, sperre {})", holder, path.string());
  }
  if (auto written = writeOwnPid(fd); !written) {
    ::close(fd);
    return base::Fail(written.error().Wrap(place + " beschreiben"));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return base::Ok();
}

}  // namespace korvane::cmd
