#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace korvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// This process's environment with the command's changes.
std::vector<std::string> environment(const Command& command) {
  auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const auto drop = [&](const std::string& other) { return name(other) == name(*e); };
    if (std::none_of(command.env.begin(), command.env.end(), drop) &&
        std::none_of(command.unsetEnv.begin(), command.unsetEnv.end(), drop)) {
      env.emplace_back(*e);
    }
  }
  env.insert(env.end(), command.env.begin(), command.env.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Between fork and exec only async-signal-safe calls: everything is made before.
[[noreturn]] void becomeChild(const char* slave, char* const* argv, char* const* envp, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A new session whose first terminal opened becomes its controlling one,
  // so Ctrl-C on it reaches the program as a person's would.
  ::setsid();
  const int fd = ::open(slave, O_RDWR);
  if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(127);
  if (::dup2(fd, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
  ::close_range(3, ~0U, 0);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return Process::kTimedOut;
}

}  // namespace

Terminal::Terminal(const Command& command) {
  if (command.argv.empty()) throw std::runtime_error("start on a terminal: no program given");
  if (::access(command.argv[0].c_str(), X_OK) != 0) fail("start " + command.argv[0]);
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("unlock the terminal");
  char slave[128];
  if (::ptsname_r(master_, slave, sizeof slave) != 0) fail("ptsname");
  const winsize size{40, 160, 0, 0};
  ::ioctl(master_, TIOCSWINSZ, &size);

  std::vector<std::string> args = command.argv;
  std::vector<std::string> env = environment(command);
  const std::vector<char*> argv = pointers(args);
  const std::vector<char*> envp = pointers(env);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) becomeChild(slave, argv.data(), envp.data(), parent);
}

Terminal::~Terminal() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) ::close(master_);
}

void Terminal::Type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("type on the terminal");
    keys.remove_prefix(static_cast<size_t>(n));
  }
}

Terminal::Pumped Terminal::pump(std::chrono::milliseconds wait) {
  pollfd fd{master_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return Pumped::Idle;
  char chunk[4096];
  const ssize_t n = ::read(master_, chunk, sizeof chunk);
  if (n > 0) {
    shown_.append(chunk, static_cast<size_t>(n));
    return Pumped::Data;
  }
  if (n < 0 && errno == EINTR) return Pumped::Idle;
  return Pumped::Closed;  // EIO once the program and all that shared its terminal have gone
}

std::string Terminal::Screen() {
  while (pump(std::chrono::milliseconds(0)) == Pumped::Data) {
  }
  std::string text;
  for (size_t i = 0; i < shown_.size(); ++i) {
    if (shown_[i] == '\r' && i + 1 < shown_.size() && shown_[i + 1] == '\n') continue;
    text += shown_[i];
  }
  return text;
}

bool Terminal::Expect(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::string screen = Screen();
    if (const size_t at = screen.find(text, cursor_); at != std::string::npos) {
      cursor_ = at + text.size();
      return true;
    }
    if (Clock::now() >= deadline || pump(std::chrono::milliseconds(50)) == Pumped::Closed) {
      const size_t at = Screen().find(text, cursor_);
      if (at == std::string::npos) return false;
      cursor_ = at + text.size();
      return true;
    }
  }
}

std::optional<int> Terminal::poll() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t ended = 0;
  do {
    ended = ::waitpid(pid_, &status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  if (ended == pid_) status_ = decodeStatus(status);
  return status_;
}

int Terminal::Wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!poll()) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = Process::kTimedOut;
      break;
    }
    // Reading keeps a program that writes much from blocking on a full terminal.
    if (pump(std::chrono::milliseconds(20)) == Pumped::Closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Screen();
  return *status_;
}

}  // namespace korvane::testing
