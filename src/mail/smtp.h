#pragma once
// A small SMTP client: one message to one recipient over a connection of its
// own (net::Connection), STARTTLS whenever the server offers it, AUTH PLAIN on
// request, 8BITMIME when offered. A stop or the time limit ends the exchange
// at once; after a stop the error is a stop (base::Error::IsStopped).

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace korvane::mail {

struct PlainAuth {
  std::string username;
  std::string password;
  std::string host;  // the server the password is meant for
};

struct Exchange {
  std::string host;  // connected to, and checked against the certificate
  std::string port;
  std::string from;
  std::string to;
  std::string message;  // CR LF lines, not yet dot-stuffed
  std::optional<PlainAuth> auth{};
  std::chrono::milliseconds limit = std::chrono::seconds(30);
  std::filesystem::path caFile{};  // empty: the system's CA store
};

// Runs the whole exchange, QUIT included. Errors name the step that failed;
// the password never appears in them.
base::Status SendMail(std::stop_token stop, const Exchange& exchange);

}  // namespace korvane::mail
