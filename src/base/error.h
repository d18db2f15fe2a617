#pragma once
// Errors are values: every fallible operation returns Result<T> (or Status),
// and each layer wraps the error below it with a short German phrase.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvane::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& Message() const { return message_; }

  // Whether the operation ended because stop was requested, not because it
  // failed; callers ask this instead of reading the text.
  bool IsStopped() const { return stopped_; }

  // "konfiguration lesen" + inner -> "konfiguration lesen: <inner>". A stop
  // stays a stop through any number of wraps.
  Error Wrap(std::string_view prefix) const {
    Error wrapped(fmt::format("{}: {}", prefix, message_));
    wrapped.stopped_ = stopped_;
    return wrapped;
  }

  bool operator==(const Error&) const = default;

 private:
  friend Error Stopped(std::string message);

  std::string message_;
  bool stopped_ = false;
};

// The error of an operation cut short by a stop request; message is what
// the user sees ("abgebrochen").
inline Error Stopped(std::string message) {
  Error error(std::move(message));
  error.stopped_ = true;
  return error;
}

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline Status Ok() { return {}; }

}  // namespace korvane::base

template <>
struct fmt::formatter<korvane::base::Error> : fmt::formatter<std::string_view> {
  auto format(const korvane::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
