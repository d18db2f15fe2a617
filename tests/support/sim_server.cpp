/*
 * Starts pvesim serve as a child process and wraps HTTP calls to it. The constructor picks a
 * directory, starts the server on a port the kernel chooses, and waits until the server writes
 * that port to a file. The destructor stops the server unless Stop already ran, and it fails the
 * test on a nonzero status. Get, GetOrdered and Put call the REST API with the token, while
 * Control and Ctl call /_sim without it.
 */
#include "support/sim_server.h"

#include <stdexcept>

#include "support/files.h"
#include "support/test_runner.h"

namespace korvane::testing {

namespace fs = std::filesystem;

SimServer::SimServer(Options options) : options_(std::move(options)) {
  if (options_.dir.empty()) {
    own_ = std::make_unique<TempDir>("pvesim");
    dir_ = own_->Path();
  } else {
    dir_ = options_.dir;
    fs::create_directories(dir_);
  }
  const fs::path portFile = dir_ / "port";
  // Without this, a port file left from an earlier run in the same directory would be read as this
  // server's port.
  fs::remove(portFile);
  // Listening on port 0 makes the kernel pick a free port, and --port-file is how that number
  // comes back.
  Command command{.argv = {PvesimBinary().string(), "serve", "--scenario", options_.scenario.string(), "--listen",
                           "127.0.0.1:0", "--port-file", portFile.string(), "--quiet", "--die-with-parent"},
                  .streams = dir_ / "server"};
  if (options_.https) command.argv.push_back("--https");
  if (!options_.token.empty()) command.argv.insert(command.argv.end(), {"--token", options_.token});
  command.argv.insert(command.argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  process_.emplace(std::move(command));

  // The port file is complete, with its line end, once the server listens.
  std::string port;
  const bool listening = WaitUntil(
      [&] {
        port = ReadFile(portFile);
        // The line end marks a complete write, so a half-written number is never parsed. An early
        // exit also ends the wait, so start errors show at once.
        return (!port.empty() && port.back() == '\n') || process_->Poll().has_value();
      },
      options_.startLimit);
  // A server that has ended is reported with its stderr, and stopped_ keeps the destructor from
  // stopping it again.
  if (auto ended = process_->Poll()) {
    stopped_ = true;
    throw std::runtime_error("pvesim serve ended at start with status " + std::to_string(*ended) + ": " +
                             process_->Err());
  }
  if (!listening) throw std::runtime_error("pvesim serve did not listen in time: " + process_->Err());
  port_ = std::stoi(port);
}

SimServer::~SimServer() {
  if (stopped_) return;
  const int status = Stop();
  if (status != 0) {
    // A crash or sanitizer report leaves a nonzero status, which is reported through the test
    // runner.
    Runner().Fail("pvesim serve ended with status " + std::to_string(status) + ": " + process_->Err());
  }
}

int SimServer::Stop() {
  // This is set first so the destructor does not stop the server a second time.
  stopped_ = true;
  return process_->Stop();
}

std::string SimServer::URL() const {
  return std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

httplib::Client SimServer::Client(bool withToken) const {
  httplib::Client client(URL());
  client.enable_server_certificate_verification(false);
  client.set_keep_alive(true);
  client.set_read_timeout(120, 0);
  if (withToken && !options_.token.empty()) client.set_default_headers({{"Authorization", AuthHeader()}});
  return client;
}

std::string SimServer::getBody(const std::string& path) const {
  auto res = Client().Get("/api2/json" + path);
  if (!res) throw std::runtime_error("GET " + path + ": " + httplib::to_string(res.error()));
  if (res->status != 200) {
    throw std::runtime_error("GET " + path + ": " + std::to_string(res->status) + " " + res->reason);
  }
  return res->body;
}

// at() throws when the answer has no "data" member.
Json SimServer::Get(const std::string& path) const { return Json::parse(getBody(path)).at("data"); }

// ordered_json keeps the members in the order the server sent them.
OrderedJson SimServer::GetOrdered(const std::string& path) const { return OrderedJson::parse(getBody(path)).at("data"); }

httplib::Result SimServer::Put(const std::string& path, const std::string& form) const {
  return Client().Put("/api2/json" + path, form, "application/x-www-form-urlencoded");
}

std::pair<int, Json> SimServer::Control(const std::string& method, const std::string& path, const Json& body) const {
  auto client = Client(false);
  const std::string target = "/_sim" + path;
  httplib::Result res{nullptr, httplib::Error::Unknown};
  if (method == "GET") {
    res = client.Get(target);
  } else if (method == "DELETE") {
    res = client.Delete(target);
  } else {
    res = client.Post(target, body.is_null() ? std::string() : body.dump(), "application/json");
  }
  if (!res) throw std::runtime_error(method + " " + target + ": " + httplib::to_string(res.error()));
  // Error answers are parsed as JSON too, so callers can inspect the body along with the status.
  return {res->status, Json::parse(res->body)};
}

Json SimServer::Ctl(const std::string& method, const std::string& path, const Json& body) const {
  auto [status, answer] = Control(method, path, body);
  if (status != 200) {
    throw std::runtime_error(method + " /_sim" + path + ": " + std::to_string(status) + " " + answer.dump());
  }
  return answer;
}

}  // namespace korvane::testing
