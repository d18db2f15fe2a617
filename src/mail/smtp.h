#pragma once
// A small SMTP client: one message to one recipient over a connection of its
// own (net::Connection), STARTTLS whenever the server offers it, AUTH PLAIN on
// request, 8BITMIME when offered. A stop or the time limit ends the exchange
// at once; after a stop the error is a stop (base::Error::IsStopped).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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
// the password never appears in them. The body goes as it is (UTF-8, with
// BODY=8BITMIME when offered) unless WithTransferEncoding says otherwise.
base::Status SendMail(std::stop_token stop, const Exchange& exchange);

// One reply of the server: its code and the text after the code, per line.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // "250 first; second": for errors.
  std::string Text() const;
};

// Collects one reply line by line: "250-..." up to "250 ...", all with one
// code. A line that is no reply line or changes the code is refused
// ("ungültige antwort des servers: <line>"), and so is a reply of more than
// kMaxLines lines or kMaxBytes bytes ("antwort des servers zu lang").
class ReplyReader {
 public:
  static constexpr size_t kMaxLines = 100;
  static constexpr size_t kMaxBytes = 64 * 1024;

  // Takes the next line, without its line end; true once the reply is whole.
  base::Result<bool> Add(std::string_view line);
  const Reply& Get() const { return reply_; }

 private:
  Reply reply_;
  size_t bytes_ = 0;
};

// Keywords of an EHLO reply (upper case) with their parameters.
using Extensions = std::map<std::string, std::string>;
Extensions ParseExtensions(const Reply& ehlo);

// SMTP allows no line over 998 octets without its CR LF.
inline constexpr size_t kMaxLineOctets = 998;

// The message (header, empty line, body; CR LF lines) as it may go to a
// server that offers 8BITMIME or not. Unchanged when the body fits: 7-bit,
// or 8-bit to a server with 8BITMIME, and no line over kMaxLineOctets.
// Otherwise the whole body goes quoted-printable, with
// "Content-Transfer-Encoding: quoted-printable" added to the header: the
// one standard way to fold an overlong line, and to carry 8-bit text
// through a server that only takes 7-bit.
std::string WithTransferEncoding(std::string_view message, bool eightBitMIME);

// body in quoted-printable (RFC 2045): CR LF stays the line break, encoded
// lines are at most 76 characters, soft breaks ("=" CR LF) fold longer ones.
std::string QuotedPrintable(std::string_view body);

}  // namespace korvane::mail
