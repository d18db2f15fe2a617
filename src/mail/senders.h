#pragma once
// Delivery of the program's messages: the SMTP sender that mails one
// plain-text message per call to one recipient, and LogOnly, which stands in
// when no mail server is set up and delivers nothing.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/times.h"
#include "mail/smtp.h"

namespace korvane::mail {

// The mail section of the configuration.
struct Settings {
  std::string To{};        // the one recipient
  std::string From{};      // sender address; empty: korvane@<host>
  std::string Server{};    // host:port or [v6-address]:port
  std::string Username{};  // empty: no authentication
  std::string PasswordFile{};  // a file holding the password (one line)
  std::string Password{};      // from the environment or PasswordFile; never logged or written

  // Password has no key: the configuration file cannot hold it, only name its file.
  template <class V>
  void Fields(V&& v) {
    v("to", To);
    v("from", From);
    v("server", Server);
    v("username", Username);
    v("password_file", PasswordFile);
  }
};

// Refuses a half configured section and a server without a port.
base::Status Validate(const Settings& settings);

// From when set, otherwise "korvane@" + host.
std::string from(const Settings& settings, std::string_view host);

// One message of the program to the administrator.
struct Message {
  std::string Subject;
  std::string Body;  // "\n" line ends
};

// Ends the body with the signature every message of the program carries:
// "-- " and "korvane auf <node>, <date in RFC 1123 with numeric zone>".
void AddFooter(Message& message, std::string_view node, base::Time now);

class Sender {
 public:
  virtual ~Sender() = default;
  // One line saying where messages go, for log lines.
  virtual std::string Describe() const = 0;
  // Delivers one message; the body uses "\n" line ends.
  virtual base::Status Send(std::stop_token stop, std::string_view subject, std::string_view body) const = 0;
  // False for a sender that only stands in and delivers nothing, so that
  // what a message would have said must reach the log instead.
  virtual bool Delivers() const { return true; }
};

class LogOnly final : public Sender {
 public:
  std::string Describe() const override;
  base::Status Send(std::stop_token stop, std::string_view subject, std::string_view body) const override;
  bool Delivers() const override { return false; }
};

// What the SMTP sender takes from its surroundings; the defaults are the
// program's, tests replace them.
struct SMTPOptions {
  std::function<base::Time()> now = [] { return base::Clock::now(); };
  // A whole send (connect, greeting, every reply) ends after this long.
  std::chrono::milliseconds limit = std::chrono::seconds(30);
  // Empty: the server certificate is checked against the system's CA store;
  // otherwise against the CAs in this file alone.
  std::filesystem::path caFile{};
};

class SMTPSender final : public Sender {
 public:
  SMTPSender(Settings settings, std::string fromAddress, SMTPOptions options = {});

  std::string Describe() const override;
  base::Status Send(std::stop_token stop, std::string_view subject, std::string_view body) const override;

  // The message as it goes over the wire before dot-stuffing: header lines,
  // an empty line and the body, every line ending in CR LF.
  std::string compose(std::string_view subject, std::string_view body) const;

 private:
  // PLAIN with Username and Password for the server's host; none without Username.
  std::optional<PlainAuth> auth() const;

  Settings settings_;
  std::string from_;
  SMTPOptions options_;
};

// LogOnly when To or Server is empty, otherwise an SMTP sender with the
// sender address from(settings, host) and the real clock.
std::unique_ptr<Sender> NewSender(const Settings& settings, std::string_view host);

// The subject as a header value: unchanged when it is printable ASCII (tabs
// allowed), otherwise RFC 2047 Q-encoded words in utf-8 of at most 75
// characters each, separated by one blank, no character split between two.
std::string EncodeSubject(std::string_view subject);

// host:port or [v6-address]:port split into the host (brackets removed) and
// the port; nullopt when server names no port.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view server);

}  // namespace korvane::mail
