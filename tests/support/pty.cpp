/*
 * Runs a program on a fresh pseudo-terminal. The constructor opens the master side and passes the
 * slave's name to Process. Type writes keys to the master, and pump reads what the terminal shows
 * into shown_. Output is collected only when Screen, Expect or Wait runs pump. Expect keeps
 * cursor_, so successive calls find their texts in order.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <unistd.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace korvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

Terminal::Terminal(const Command& command) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  try {
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("unlock the terminal");
    char slave[128];
    if (::ptsname_r(master_, slave, sizeof slave) != 0) fail("ptsname");
    // The size is 40 rows by 160 columns, set before the program starts.
    const winsize size{40, 160, 0, 0};
    ::ioctl(master_, TIOCSWINSZ, &size);
    Command onTerminal = command;
    onTerminal.terminal = slave;
    process_ = std::make_unique<Process>(std::move(onTerminal));
  } catch (...) {
    ::close(master_);
    // The constructor is throwing here, so the destructor never runs, and the master is closed
    // here instead.
    throw;
  }
}

Terminal::~Terminal() {
  process_.reset();  // kills and reaps a program still running
  ::close(master_);
}

void Terminal::Type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("type on the terminal");
    // write may take only part of the keys, and the loop writes the rest on the next pass.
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
    // A "\r" is dropped only when "\n" follows it, so a lone carriage return stays in the text.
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
    // At the deadline, or once the terminal has closed, one last Screen drains what arrived during
    // the final poll before giving up.
    if (Clock::now() >= deadline || pump(std::chrono::milliseconds(50)) == Pumped::Closed) {
      const size_t at = Screen().find(text, cursor_);
      if (at == std::string::npos) return false;
      cursor_ = at + text.size();
      return true;
    }
  }
}

int Terminal::Wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Once the terminal closes, pump returns at once, and the sleep keeps the loop from spinning
  // until Poll reaps the child.
  while (!process_->Poll()) {
    if (Clock::now() >= deadline) {
      process_->Wait(std::chrono::milliseconds(0));  // kills it: kTimedOut
      break;
    }
    // Reading keeps a program that writes much from blocking on a full terminal.
    if (pump(std::chrono::milliseconds(20)) == Pumped::Closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // This final drain keeps output written just before the end available to Screen and Expect.
  Screen();
  return *process_->Poll();
}

}  // namespace korvane::testing
