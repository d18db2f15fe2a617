#include "exec/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "base/oserror.h"
#include "base/quote.h"

extern char** environ;

namespace korvane::exec {

namespace {

using base::Error;
using base::ErrnoText;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends close on exec, so a child spawned by another thread at the same
// moment never inherits them; the read end does not block.
bool makePipe(Fd& read, Fd& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read.reset(fds[0]);
  write.reset(fds[1]);
  const int flags = ::fcntl(fds[0], F_GETFL);
  return flags >= 0 && ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) == 0;
}

// Fixed lower-case signal names, so failure texts do not depend on the C
// library's wording ("signal: killed").
std::string signalName(int sig) {
  static constexpr std::string_view kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && static_cast<size_t>(sig) < std::size(kNames)) return std::string(kNames[sig]);
  return std::to_string(sig);
}

std::optional<Error> describeStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return Error(fmt::format("wait status {}", status));
}

// Appends what one read returns; false once the pipe is at its end (or broken).
bool readSome(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Takes what already sits in the pipe, without waiting for more: after a
// kill, a grandchild may hold the write end open indefinitely.
void drainBuffered(int fd, std::string& into) {
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0) return;
  while (avail > 0) {
    const size_t before = into.size();
    if (!readSome(fd, into) || into.size() == before) return;
    avail -= static_cast<int>(into.size() - before);
  }
}

pid_t waitChild(pid_t pid, int& status, int options = 0) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Waits for the child to end while watching for stop: a child that closed
// its output early must still be killable. Returns true when stop came first.
bool awaitExitOrStop(pid_t pid, int wake) {
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {exited.get(), POLLIN, 0}};
    // Without pidfd (old kernels) look at the child now and then instead.
    const nfds_t count = exited.open() ? 2 : 1;
    const int timeout = exited.open() ? -1 : 50;
    const int n = ::poll(fds, count, timeout);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && fds[0].revents != 0) return true;
    if (exited.open()) {
      if (n > 0 && fds[1].revents != 0) return false;
    } else {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid == pid) {
        return false;
      }
    }
  }
}

// Owns posix_spawn's attribute and file action objects.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attrReady = false;
  bool actionsReady = false;

  ~SpawnSetup() {
    if (attrReady) posix_spawnattr_destroy(&attr);
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
  }

  // Returns 0 or an errno value.
  int prepare(int outFd, int errFd) {
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return rc;
    attrReady = true;
    // The parent blocks SIGINT/SIGTERM for its own signal thread; a child
    // must start with nothing blocked and the default dispositions.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    if (int rc = posix_spawnattr_setsigmask(&attr, &empty); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr, &defaults); rc != 0) return rc;
    if (int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        rc != 0) {
      return rc;
    }

    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    actionsReady = true;
    if (int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        rc != 0) {
      return rc;
    }
    if (int rc = posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO); rc != 0) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO); rc != 0) return rc;
    return 0;
  }
};

Error spawnError(const std::string& binary, bool searched, int err) {
  if (searched && (err == ENOENT || err == EACCES)) {
    return Error(fmt::format("exec: {}: executable file not found in $PATH", base::Quote(binary)));
  }
  return base::PathError("fork/exec", binary, err);
}

}  // namespace

Outcome Run(std::stop_token stop, const std::string& binary, const std::vector<std::string>& args) {
  Outcome outcome;
  if (stop.stop_requested()) {
    outcome.failure = Error("context canceled");
    return outcome;
  }
  const bool searched = binary.find('/') == std::string::npos;

  Fd outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    outcome.failure = spawnError(binary, false, errno);
    return outcome;
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.open()) {
    outcome.failure = spawnError(binary, false, errno);
    return outcome;
  }

  SpawnSetup setup;
  if (int rc = setup.prepare(outWrite.get(), errWrite.get()); rc != 0) {
    outcome.failure = spawnError(binary, false, rc);
    return outcome;
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  auto* spawn = searched ? posix_spawnp : posix_spawn;
  const int rc = spawn(&pid, binary.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) {
    outcome.failure = spawnError(binary, searched, rc);
    return outcome;
  }

  // Stop wakes the poll below; the callback runs at once if stop came already.
  std::stop_callback onStop(stop, [fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  bool killed = false;
  while (outRead.open() || errRead.open()) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {wake.get(), POLLIN, 0};
    const nfds_t outIdx = outRead.open() ? count : 3;
    if (outRead.open()) fds[count++] = {outRead.get(), POLLIN, 0};
    const nfds_t errIdx = errRead.open() ? count : 3;
    if (errRead.open()) fds[count++] = {errRead.get(), POLLIN, 0};

    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible is left to wait on; make sure the child ends.
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (fds[0].revents != 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (outIdx < count && fds[outIdx].revents != 0 && !readSome(outRead.get(), outcome.out)) {
      outRead.reset();
    }
    if (errIdx < count && fds[errIdx].revents != 0 && !readSome(errRead.get(), outcome.err)) {
      errRead.reset();
    }
  }

  if (!killed && awaitExitOrStop(pid, wake.get())) {
    ::kill(pid, SIGKILL);
    killed = true;
  }
  int status = 0;
  const pid_t waited = waitChild(pid, status);
  const int waitErr = errno;
  if (killed) {
    if (outRead.open()) drainBuffered(outRead.get(), outcome.out);
    if (errRead.open()) drainBuffered(errRead.get(), outcome.err);
  }
  if (waited < 0) {
    outcome.failure = Error(fmt::format("wait: {}", ErrnoText(waitErr)));
    return outcome;
  }
  outcome.failure = describeStatus(status);
  return outcome;
}

}  // namespace korvane::exec
