#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace korvane::testing {

namespace fs = std::filesystem;

namespace {

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

fs::path withSuffix(fs::path path, const char* suffix) { return path += suffix; }

Descriptor openOrThrow(const fs::path& path, int flags) {
  Descriptor fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
  return fd;
}

std::string nameOf(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// This process's environment without the removed names and the names the
// command sets, then the command's entries.
std::vector<std::string> environmentFor(const Command& command) {
  std::vector<std::string> dropped = command.unsetEnv;
  for (const auto& entry : command.env) dropped.push_back(nameOf(entry));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::find(dropped.begin(), dropped.end(), nameOf(*e)) == dropped.end()) env.emplace_back(*e);
  }
  env.insert(env.end(), command.env.begin(), command.env.end());
  return env;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Everything the child needs, made before fork: in between fork and exec a
// child of a threaded process may only make async-signal-safe calls.
struct ChildSetup {
  std::vector<char*> argv, envp;
  int in, out, err;
  const char* terminal;  // null: in, out and err
  int report;  // the child writes errno here when it cannot exec
  bool dieWithParent;
  pid_t parent;
};

[[noreturn]] void failInChild(int report) {
  const int error = errno;
  [[maybe_unused]] ssize_t written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void becomeChild(const ChildSetup& s) {
  if (s.dieWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != s.parent) ::_exit(127);
  }
  // Dispositions first, so no signal pending in the parent's mask reaches a
  // handler of the parent's.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (s.terminal != nullptr) {
    // A new session whose first terminal opened becomes its controlling one,
    // so Ctrl-C on it reaches the program as a person's would.
    ::setsid();
    const int fd = ::open(s.terminal, O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) failInChild(s.report);
    if (::dup2(fd, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) failInChild(s.report);
  } else if (::dup2(s.in, 0) < 0 || ::dup2(s.out, 1) < 0 || ::dup2(s.err, 2) < 0) {
    failInChild(s.report);
  }
  // Sockets and files of the test stay with the test; the report pipe is
  // close-on-exec already.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(s.argv[0], s.argv.data(), s.envp.data());
  failInChild(s.report);
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return Process::kTimedOut;
}

// Waits for the child's own end (blocking).
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Process::kTimedOut;
  }
  return decodeStatus(status);
}

}  // namespace

Process::Process(Command command) {
  if (command.argv.empty()) throw std::runtime_error("start a process: no program given");
  const bool onTerminal = !command.terminal.empty();
  // A terminal takes all three streams; otherwise they go to files.
  if (!onTerminal && command.streams.empty()) {
    own_ = std::make_unique<TempDir>("process", TempDir::OnFailure::Remove);
    streams_ = own_->Path() / "child";
  } else if (!onTerminal) {
    streams_ = command.streams;
    if (streams_.has_parent_path()) fs::create_directories(streams_.parent_path());
  }
  fs::path inPath = "/dev/null";
  if (!command.input.empty() && !onTerminal) {
    inPath = withSuffix(streams_, ".in");
    WriteFile(inPath, command.input);
  }
  Descriptor in = openOrThrow(inPath, O_RDONLY);
  constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
  Descriptor out = onTerminal ? Descriptor(-1) : openOrThrow(withSuffix(streams_, ".out"), kWrite);
  Descriptor err = onTerminal ? Descriptor(-1) : openOrThrow(withSuffix(streams_, ".err"), kWrite);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  Descriptor reportRead(report[0]), reportWrite(report[1]);

  const std::vector<std::string> env = environmentFor(command);
  const ChildSetup setup{pointers(command.argv), pointers(env), in.get(), out.get(), err.get(),
                         onTerminal ? command.terminal.c_str() : nullptr, reportWrite.get(), command.dieWithParent,
                         ::getpid()};
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) becomeChild(setup);

  // The pipe reaches its end at exec; before that, the child reports why it could not.
  reportWrite.close();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(reportRead.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof error) {
    reap(pid_);
    pid_ = -1;
    throw std::runtime_error("start " + command.argv[0] + ": " + std::strerror(error));
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    reap(pid_);
  }
}

std::string Process::Out() const { return streams_.empty() ? std::string() : ReadFile(withSuffix(streams_, ".out")); }
std::string Process::Err() const { return streams_.empty() ? std::string() : ReadFile(withSuffix(streams_, ".err")); }

void Process::Signal(int signal) const {
  // Once reaped, the number may belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> Process::Poll() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t ended = 0;
  do {
    ended = ::waitpid(pid_, &status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  if (ended < 0) throw std::runtime_error("wait for " + std::to_string(pid_) + ": " + std::strerror(errno));
  if (ended == pid_) status_ = decodeStatus(status);
  return status_;
}

int Process::Wait(std::chrono::milliseconds limit) {
  if (!WaitUntil([&] { return Poll().has_value(); }, limit)) {
    ::kill(pid_, SIGKILL);
    reap(pid_);
    status_ = kTimedOut;
  }
  return *status_;
}

int Process::Stop(std::chrono::milliseconds limit) {
  Signal(SIGTERM);
  return Wait(limit);
}

ProcessResult RunProcess(Command command, std::chrono::milliseconds limit) {
  Process child(std::move(command));
  ProcessResult result;
  result.status = child.Wait(limit);
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

}  // namespace korvane::testing
