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

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/oserror.h"
#include "base/quote.h"

extern char** environ;

namespace korvane::exec {

namespace {

using base::Error;
using base::ErrnoText;
using Clock = std::chrono::steady_clock;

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

// "64 MiB", "64 KiB" or "100 byte": the cap as a person would state it.
std::string sizeText(size_t bytes) {
  constexpr size_t kKiB = 1024, kMiB = kKiB * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} byte", bytes);
}

Error timeLimitError(base::Duration limit) {
  return Error(fmt::format("keine antwort nach {}, prozess beendet", base::FormatDuration(limit)));
}

// One captured stream of the child: the read end of its pipe and where its
// bytes go. what names the stream in failure texts.
struct Capture {
  Fd fd;
  std::string& into;
  std::string_view what;
  int error = 0;  // of the read that failed
};

enum class Read { More, End, Overflow, Failed };

// Appends what one read returns, never more than cap in all. More also when
// nothing was there to read.
Read readSome(Capture& stream, size_t cap) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(stream.fd.get(), buf, sizeof buf);
    if (n > 0) {
      const size_t got = static_cast<size_t>(n);
      const size_t room = cap - stream.into.size();
      stream.into.append(buf, std::min(got, room));
      return got > room ? Read::Overflow : Read::More;
    }
    if (n == 0) return Read::End;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::More;
    stream.error = errno;
    return Read::Failed;
  }
}

// Takes what already sits in the pipe, without waiting for more: a process
// that left the child's group may hold the write end open indefinitely.
Read drainBuffered(Capture& stream, size_t cap) {
  for (;;) {
    int avail = 0;
    if (::ioctl(stream.fd.get(), FIONREAD, &avail) != 0) {
      stream.error = errno;
      return Read::Failed;
    }
    if (avail <= 0) return Read::More;
    const size_t before = stream.into.size();
    if (const Read r = readSome(stream, cap); r != Read::More) return r;
    if (stream.into.size() == before) return Read::More;
  }
}

// Why watching the child came to an end.
enum class End { Exited, Stopped, Limit, Fault };

// What a read means for the run: nothing, or the end at the output cap or at
// a read fault, with failure set to say so.
std::optional<End> judge(Read r, const Capture& stream, size_t cap, std::optional<Error>& failure) {
  switch (r) {
    case Read::More:
    case Read::End:
      return std::nullopt;
    case Read::Overflow:
      failure = Error(fmt::format("{} größer als {}, prozess beendet", stream.what, sizeText(cap)));
      return End::Limit;
    case Read::Failed:
      failure = Error(fmt::format("{} lesen: {}", stream.what, ErrnoText(stream.error)));
      return End::Fault;
  }
  return std::nullopt;
}

pid_t waitChild(pid_t pid, int& status, int options = 0) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Whether the child has ended, leaving it unreaped: a zombie keeps its
// process group's id from being given to anyone else.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

timespec toTimespec(base::Duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<time_t>(whole.count()), static_cast<long>((d - whole).count())};
}

// Watches one running child: reads its streams, and notices its end, a stop
// request (the wake descriptor) and its limits.
class Watch {
 public:
  Watch(pid_t pid, int wake, Capture (&streams)[2], const Limits& limits)
      : pid_(pid),
        wake_(wake),
        exited_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        streams_(streams),
        limits_(limits),
        deadline_(Clock::now() + limits.time) {}

  // Runs until the child ends or the call has to end it; failure is set for
  // a limit or a fault.
  End run(std::optional<Error>& failure) {
    for (;;) {
      const base::Duration left = deadline_ - Clock::now();
      if (left <= base::Duration::zero()) {
        failure = timeLimitError(limits_.time);
        return End::Limit;
      }
      pollfd fds[4];
      nfds_t count = 0;
      fds[count++] = {wake_, POLLIN, 0};
      const nfds_t exitedIdx = exited_.open() ? count : 4;
      if (exited_.open()) fds[count++] = {exited_.get(), POLLIN, 0};
      nfds_t streamIdx[2] = {4, 4};
      for (int i = 0; i < 2; ++i) {
        if (!streams_[i].fd.open()) continue;
        streamIdx[i] = count;
        fds[count++] = {streams_[i].fd.get(), POLLIN, 0};
      }
      // Without pidfd (old kernels) look at the child now and then instead.
      const timespec timeout =
          toTimespec(exited_.open() ? left : std::min<base::Duration>(left, std::chrono::milliseconds(50)));
      if (::ppoll(fds, count, &timeout, nullptr) < 0) {
        if (errno == EINTR) continue;
        failure = Error(fmt::format("poll: {}", ErrnoText(errno)));
        return End::Fault;
      }
      if (fds[0].revents != 0) return End::Stopped;
      for (int i = 0; i < 2; ++i) {
        if (streamIdx[i] < count && fds[streamIdx[i]].revents != 0) {
          if (auto end = readStream(streams_[i], failure)) return *end;
        }
      }
      if (exitedIdx < count ? fds[exitedIdx].revents != 0 : hasExited(pid_)) return End::Exited;
    }
  }

 private:
  std::optional<End> readStream(Capture& stream, std::optional<Error>& failure) const {
    const Read r = readSome(stream, limits_.output);
    if (r == Read::End) stream.fd.reset();
    return judge(r, stream, limits_.output, failure);
  }

  pid_t pid_;
  int wake_;
  Fd exited_;
  Capture (&streams_)[2];
  const Limits& limits_;
  Clock::time_point deadline_;
};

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
    // A group of its own, so one kill reaches whatever the child started.
    if (int rc = posix_spawnattr_setpgroup(&attr, 0); rc != 0) return rc;
    const auto flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (int rc = posix_spawnattr_setflags(&attr, flags); rc != 0) return rc;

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

bool isSecret(const char* entry) {
  const std::string_view text(entry);
  const std::string_view name = text.substr(0, text.find('='));
  return std::find(std::begin(kSecretVariables), std::end(kSecretVariables), name) != std::end(kSecretVariables);
}

// This process's environment without the secrets, as pointers into it.
std::vector<char*> childEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!isSecret(*e)) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

Error spawnError(const std::string& binary, bool searched, int err) {
  if (searched && (err == ENOENT || err == EACCES)) {
    return Error(fmt::format("exec: {}: executable file not found in $PATH", base::Quote(binary)));
  }
  return base::PathError("fork/exec", binary, err);
}

// Spawns binary with its output into the two write ends; the child's pid or
// the reason it could not start.
std::expected<pid_t, Error> spawnChild(const std::string& binary, const std::vector<std::string>& args, int outFd,
                                       int errFd) {
  const bool searched = binary.find('/') == std::string::npos;
  SpawnSetup setup;
  if (int rc = setup.prepare(outFd, errFd); rc != 0) return std::unexpected(spawnError(binary, false, rc));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = childEnvironment();

  pid_t pid = -1;
  auto* spawn = searched ? posix_spawnp : posix_spawn;
  if (int rc = spawn(&pid, binary.c_str(), &setup.actions, &setup.attr, argv.data(), env.data()); rc != 0) {
    return std::unexpected(spawnError(binary, searched, rc));
  }
  return pid;
}

}  // namespace

Outcome Run(std::stop_token stop, const std::string& binary, const std::vector<std::string>& args,
            const Limits& limits) {
  assert(limits.time > base::Duration::zero());
  Outcome outcome;
  if (stop.stop_requested()) {
    outcome.failure = Error("context canceled");
    return outcome;
  }

  Capture streams[2] = {{Fd(), outcome.out, "ausgabe"}, {Fd(), outcome.err, "fehlerausgabe"}};
  Fd outWrite, errWrite;
  if (!makePipe(streams[0].fd, outWrite) || !makePipe(streams[1].fd, errWrite)) {
    outcome.failure = spawnError(binary, false, errno);
    return outcome;
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.open()) {
    outcome.failure = spawnError(binary, false, errno);
    return outcome;
  }

  const auto spawned = spawnChild(binary, args, outWrite.get(), errWrite.get());
  outWrite.reset();
  errWrite.reset();
  if (!spawned) {
    outcome.failure = spawned.error();
    return outcome;
  }
  const pid_t pid = *spawned;

  // Stop wakes the watch below; the callback runs at once if stop came already.
  std::stop_callback onStop(stop, [fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  Watch watch(pid, wake.get(), streams, limits);
  std::optional<Error> failure;
  End end = watch.run(failure);
  // Until the child is reaped its pid stays the group's id, so this reaches
  // only what the child started: all of it on a stop, a limit or a fault,
  // and whatever lives on after the child ended by itself.
  ::kill(-pid, SIGKILL);
  for (Capture& stream : streams) {
    if (!stream.fd.open()) continue;
    const Read r = drainBuffered(stream, limits.output);
    // After a stop the kill is the news, not what came with it.
    if (end == End::Exited) {
      if (auto late = judge(r, stream, limits.output, failure)) end = *late;
    }
  }

  int status = 0;
  const pid_t waited = waitChild(pid, status);
  const int waitErr = errno;
  if (end == End::Limit || end == End::Fault) {
    outcome.limited = end == End::Limit;
    outcome.failure = std::move(failure);
    return outcome;
  }
  if (waited < 0) {
    outcome.failure = Error(fmt::format("wait: {}", ErrnoText(waitErr)));
    return outcome;
  }
  outcome.failure = describeStatus(status);
  return outcome;
}

}  // namespace korvane::exec
