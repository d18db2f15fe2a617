#include "exec/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <span>
#include <string_view>

#include "base/oserror.h"
#include "base/quote.h"
#include "base/wait.h"

extern char** environ;

namespace korvane::exec {

namespace {

using base::Error;
using base::ErrnoText;
using base::Descriptor;

// The failure of a run that stop cut off before the child was started; a
// child killed on stop fails with its signal ("signal: killed").
constexpr std::string_view kStoppedText = "context canceled";

using Clock = base::Waiter::Clock;

// Both ends close on exec, so a child spawned by another thread at the same
// moment never inherits them; the read end does not block.
bool makePipe(Descriptor& read, Descriptor& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read.Reset(fds[0]);
  write.Reset(fds[1]);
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
  Descriptor fd;
  std::string& into;
  std::string_view what;
  size_t tail = 0;     // not 0: into keeps only the last tail bytes
  size_t written = 0;  // by the child in all, kept or not
  int error = 0;       // of the read that failed
};

// Appends bytes to what the stream keeps.
void keep(Capture& stream, std::string_view bytes) {
  stream.written += bytes.size();
  stream.into.append(bytes);
  if (stream.tail != 0 && stream.into.size() > stream.tail) stream.into.erase(0, stream.into.size() - stream.tail);
}

enum class Read { More, End, Overflow, Failed };

// Appends what one read returns, never more than cap in all. More also when
// nothing was there to read.
Read readSome(Capture& stream, size_t cap) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(stream.fd.Get(), buf, sizeof buf);
    if (n > 0) {
      const size_t got = static_cast<size_t>(n);
      const size_t room = cap - stream.written;
      keep(stream, std::string_view(buf, std::min(got, room)));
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
    if (::ioctl(stream.fd.Get(), FIONREAD, &avail) != 0) {
      stream.error = errno;
      return Read::Failed;
    }
    if (avail <= 0) return Read::More;
    const size_t before = stream.written;
    if (const Read r = readSome(stream, cap); r != Read::More) return r;
    if (stream.written == before) return Read::More;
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

// Without pidfd (old kernels) the watch looks at the child this often.
constexpr auto kExitPollPeriod = std::chrono::milliseconds(50);

// Watches one running child: reads its streams, and notices its end, a stop
// request and its limits.
class Watch {
 public:
  Watch(pid_t pid, base::Waiter& waiter, Capture (&streams)[2], const Limits& limits)
      : pid_(pid),
        waiter_(waiter),
        exited_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        streams_(streams),
        limits_(limits),
        deadline_(Clock::now() + limits.time) {}

  // Runs until the child ends or the call has to end it; failure is set for
  // a limit or a fault.
  End run(std::optional<Error>& failure) {
    for (;;) {
      if (Clock::now() >= deadline_) {
        failure = timeLimitError(limits_.time);
        return End::Limit;
      }
      pollfd fds[3];
      size_t count = 0;
      const size_t exitedIdx = exited_.Valid() ? count : 3;
      if (exited_.Valid()) fds[count++] = {exited_.Get(), POLLIN, 0};
      size_t streamIdx[2] = {3, 3};
      for (int i = 0; i < 2; ++i) {
        if (!streams_[i].fd.Valid()) continue;
        streamIdx[i] = count;
        fds[count++] = {streams_[i].fd.Get(), POLLIN, 0};
      }
      const auto until = exited_.Valid() ? deadline_ : std::min(deadline_, Clock::now() + kExitPollPeriod);
      auto woken = waiter_.Wait(std::span<pollfd>(fds, count), until);
      if (!woken) {
        failure = woken.error();
        return End::Fault;
      }
      if (*woken == base::Waiter::Woken::Stopped) return End::Stopped;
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
    if (r == Read::End) stream.fd.Reset();
    return judge(r, stream, limits_.output, failure);
  }

  pid_t pid_;
  base::Waiter& waiter_;
  Descriptor exited_;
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
    outcome.failure = base::Stopped(std::string(kStoppedText));
    return outcome;
  }

  Capture streams[2] = {{Descriptor(), outcome.out, "ausgabe", limits.tail},
                        {Descriptor(), outcome.err, "fehlerausgabe", limits.tail}};
  Descriptor outWrite, errWrite;
  if (!makePipe(streams[0].fd, outWrite) || !makePipe(streams[1].fd, errWrite)) {
    outcome.failure = spawnError(binary, false, errno);
    return outcome;
  }
  // Made before the child, so a stop reaches the watch from the first moment.
  base::Waiter waiter(stop);
  if (waiter.SetupError() != 0) {
    outcome.failure = spawnError(binary, false, waiter.SetupError());
    return outcome;
  }

  const auto spawned = spawnChild(binary, args, outWrite.Get(), errWrite.Get());
  outWrite.Reset();
  errWrite.Reset();
  if (!spawned) {
    outcome.failure = spawned.error();
    return outcome;
  }
  const pid_t pid = *spawned;

  Watch watch(pid, waiter, streams, limits);
  std::optional<Error> failure;
  End end = watch.run(failure);
  // Until the child is reaped its pid stays the group's id, so this reaches
  // only what the child started: all of it on a stop, a limit or a fault,
  // and whatever lives on after the child ended by itself.
  ::kill(-pid, SIGKILL);
  for (Capture& stream : streams) {
    if (!stream.fd.Valid()) continue;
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
  if (end == End::Stopped && outcome.failure) outcome.failure = base::Stopped(outcome.failure->Message());
  return outcome;
}

}  // namespace korvane::exec
