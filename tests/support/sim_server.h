#pragma once
// `pvesim serve` on 127.0.0.1 with a free port, and calls to it: the REST API
// with the token header, and the control endpoint below /_sim.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <httplib.h>
#pragma GCC diagnostic pop

#include <nlohmann/json.hpp>

#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace korvane::testing {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The API token the simulator accepts unless told otherwise.
inline constexpr const char* kToken = "root@pam!korvane=s3cret";
inline constexpr const char* kAuthHeader = "PVEAPIToken=root@pam!korvane=s3cret";

class SimServer {
 public:
  struct Options {
    std::filesystem::path scenario = SmallScenario();
    bool https = false;
    std::string token = kToken;  // "<user>!<name>=<secret>"; empty: every request passes
    std::vector<std::string> extraArgs;
    // Where the port file and the server's output go; empty: a directory of its own.
    std::filesystem::path dir;
    // Loading a large generated scenario takes a while on a busy machine.
    std::chrono::milliseconds startLimit = std::chrono::seconds(120);
  };

  SimServer() : SimServer(Options{}) {}
  // Returns once the server listens; throws std::runtime_error when it ends
  // or does not listen in time.
  explicit SimServer(Options options);
  // A server still running is stopped; when it does not end cleanly (a
  // crash, a sanitizer report) the test fails.
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const;                                  // http(s)://127.0.0.1:<port>
  std::string API() const { return URL() + "/api2/json"; }  // the REST API's base
  pid_t Pid() const { return process_->Pid(); }
  // "PVEAPIToken=<token>", the Authorization header's value.
  std::string AuthHeader() const { return "PVEAPIToken=" + options_.token; }

  // A client for the server, with the token header unless withToken is false;
  // certificates are not verified.
  httplib::Client Client(bool withToken = true) const;
  // GET below /api2/json, expecting 200: the answer's "data".
  Json Get(const std::string& path) const;
  OrderedJson GetOrdered(const std::string& path) const;
  // PUT of a form below /api2/json.
  httplib::Result Put(const std::string& path, const std::string& form) const;
  // method (GET, DELETE, else POST) below /_sim with a JSON body: status and answer.
  std::pair<int, Json> Control(const std::string& method, const std::string& path, const Json& body = Json()) const;
  // A control call that must answer 200: its answer.
  Json Ctl(const std::string& method, const std::string& path, const Json& body = Json()) const;

  // SIGTERM, then waits: the exit status (Process::kTimedOut when killed).
  int Stop();

 private:
  std::string getBody(const std::string& path) const;

  Options options_;
  std::unique_ptr<TempDir> own_;
  std::filesystem::path dir_;
  std::optional<Process> process_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace korvane::testing
