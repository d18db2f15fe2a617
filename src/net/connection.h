#pragma once
// A connection to a server that talks in lines (SMTP): plain TCP at first,
// TLS once StartTLS is called. Every wait on the socket (name lookup,
// connect, send, receive, handshake) ends as soon as stop is requested or
// the time limit of the whole connection has passed, so neither a silent
// server nor a slow one can hold the caller.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::net {

class Connection {
 public:
  // The time limit counts from here, for everything the connection does.
  Connection(std::stop_token stop, std::chrono::milliseconds limit);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves host (a lookup that stays stoppable) and connects to the first
  // address that answers: "verbinden mit host:port: <why>". Errors after a
  // stop are stops (base::Error::IsStopped), with the text "abgebrochen";
  // after the time limit they read "keine antwort innerhalb von 30s".
  base::Status Open(const std::string& host, const std::string& port);

  // Switches to TLS (1.2 or later) and verifies the server's certificate
  // against host (a name or an address) and the CA file (empty: the
  // system's store): "tls: zertifikat von <host> nicht anerkannt: <why>".
  // Refused when the server sent more than was read before the handshake
  // ("tls: der server hat vor dem handshake weitere daten geschickt").
  base::Status StartTLS(const std::string& host, const std::filesystem::path& caFile);
  bool Encrypted() const;

  // Sends all of data.
  base::Status Write(std::string_view data);

  // The next line the server sent, without its LF or CR LF. A line longer
  // than kMaxLineBytes is refused ("antwortzeile des servers zu lang"), and
  // so is a connection the server closed. Each call looks at the stop and
  // the time limit first, even when the line is already there.
  base::Result<std::string> ReadLine();

  static constexpr size_t kMaxLineBytes = 64 * 1024;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::net
