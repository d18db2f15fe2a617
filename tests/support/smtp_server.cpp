/*
 * Starts the Python SMTP test server as a child process inside its own temporary directory, waits
 * for the server to write its port into a file there, and builds the host:port address from it.
 * Events, Data and Envelope read the files the server leaves in that directory. MakeCertificates
 * runs one shell script of openssl commands that makes a CA and a server certificate for one IP
 * address.
 */
#include "support/smtp_server.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "support/files.h"

namespace korvane::testing {

namespace fs = std::filesystem;

// The directory is labelled "smtp", so it is named after the running test plus "-smtp", and kept
// when the test fails.
SMTPServer::SMTPServer(SMTPServerOptions options) : dir_("smtp") {
  const fs::path portFile = dir_ / "port";
  Command command;
  command.argv = {KORVANE_SMTP_PYTHON, KORVANE_SMTP_SERVER_SCRIPT, "--host", options.host,
                  "--port-file", portFile.string(), "--dir", dir_.Path().string()};
  if (!options.cert.empty()) {
    command.argv.insert(command.argv.end(), {"--cert", options.cert.string(), "--key", options.key.string()});
  }
  if (!options.auth.empty()) command.argv.insert(command.argv.end(), {"--auth", options.auth});
  if (options.refuseEHLO) command.argv.push_back("--refuse-ehlo");
  if (options.no8BitMIME) command.argv.push_back("--no-8bitmime");
  if (options.plainOnly8BitMIME) command.argv.push_back("--plain-only-8bitmime");
  command.streams = dir_ / "server";
  process_ = std::make_unique<Process>(command);
  // Waits up to 20 seconds for either a non-empty port file or an ended process, so a server that
  // dies at start does not cost the whole wait.
  bool up = WaitUntil([&] { return !ReadFile(portFile).empty() || process_->Poll().has_value(); },
                      std::chrono::seconds(20));
  // Read again because the wait may have ended with the process ending; an empty port then makes
  // the constructor throw with the server's stderr.
  std::string port = ReadFile(portFile);
  if (!up || port.empty()) throw std::runtime_error("the SMTP test server did not start: " + process_->Err());
  // A host containing ':' is an IPv6 literal and gets brackets: host "::1" with port 2525 gives
  // "[::1]:2525".
  address_ = (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host) + ":" + port;
}

std::string SMTPServer::Events() const { return dir_.Read("events"); }
// Messages are counted from 1: Data(1) reads "1.data", and a missing file reads as empty.
std::string SMTPServer::Data(int n) const { return dir_.Read(std::to_string(n) + ".data"); }
std::string SMTPServer::Envelope(int n) const { return dir_.Read(std::to_string(n) + ".envelope"); }

TestCertificates MakeCertificates(const fs::path& dir, const std::string& ipAddress) {
  TestCertificates certs{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  // The subjectAltName carries the IP address, so a client that checks the certificate against the
  // address it connects to accepts it.
  WriteFile(dir / "san.ext", "subjectAltName=IP:" + ipAddress + "\n");
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "set -e; cd '" + dir.string() + "'\n"
      "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=korvane-test-ca\n"
      "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=" + ipAddress + "\n"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile san.ext -out server.pem\n";
  // "set -e" stops the script at the first failing openssl command, so its status is non-zero and
  // its stderr ends up in the exception.
  ProcessResult made = RunProcess(Command{.argv = {"/bin/sh", "-c", script}});
  if (made.status != 0) throw std::runtime_error("openssl: " + made.err);
  return certs;
}

}  // namespace korvane::testing
