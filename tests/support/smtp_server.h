#pragma once
// A real SMTP server (aiosmtpd, run by the system's python3) for the mail
// tests: started on a free port, killed with the fixture, and recording what
// arrives in files of its own directory.

#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace korvane::testing {

struct SMTPServerOptions {
  std::string host = "127.0.0.1";
  // Both set: STARTTLS is offered with this certificate chain and key.
  std::filesystem::path cert{};
  std::filesystem::path key{};
  std::string auth{};  // "user:password": AUTH PLAIN is offered, also without TLS
  bool refuseEHLO = false;  // EHLO answered with 502, so only HELO works
  bool no8BitMIME = false;  // 8BITMIME not offered
  bool plainOnly8BitMIME = false;  // 8BITMIME offered before STARTTLS, not after
};

class SMTPServer {
 public:
  // Throws std::runtime_error when the server does not come up.
  explicit SMTPServer(SMTPServerOptions options = {});

  // host:port to give the client.
  std::string Address() const { return address_; }
  // One line per command seen: "EHLO localhost", "STARTTLS", "AUTH PLAIN user ok",
  // "MAIL <from> <options>", "RCPT <to>".
  std::string Events() const;
  // The n-th accepted message: the bytes of DATA (dot-stuffing undone) and
  // its envelope as JSON (mail_from, mail_options, rcpt_tos, tls); empty
  // when there is none.
  std::string Data(int n = 1) const;
  std::string Envelope(int n = 1) const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string address_;
};

// A CA and a server certificate signed by it for one IP address, made with
// the openssl program.
struct TestCertificates {
  std::filesystem::path caCert, serverCert, serverKey;
};
TestCertificates MakeCertificates(const std::filesystem::path& dir, const std::string& ipAddress);

}  // namespace korvane::testing
