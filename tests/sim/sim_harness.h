// Helpers for the simulator's tests: run a program, start `pvesim serve` on a
// free port, talk to it with cpp-httplib.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <httplib.h>
#pragma GCC diagnostic pop

#include <nlohmann/json.hpp>

namespace simtest {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr const char* kToken = "root@pam!korvane=s3cret";
inline constexpr const char* kAuthHeader = "PVEAPIToken=root@pam!korvane=s3cret";

// A directory for one test; removed afterwards unless the test failed.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

private:
  std::string path_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs argv (argv[0] is the program path) with extra NAME=VALUE environment
// entries; removeEnv names variables to drop from the inherited environment.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         const std::vector<std::string>& removeEnv = {});

std::string ReadFile(const std::string& path);
std::string TestScenarioPath();  // tests/sim/small.json

// `pvesim serve` on 127.0.0.1 with a free port, stopped with SIGTERM at the end.
class SimServer {
public:
  struct Options {
    std::string scenario = TestScenarioPath();
    bool https = false;
    bool token = true;
    std::vector<std::string> extraArgs;
  };
  SimServer() : SimServer(Options{}) {}
  explicit SimServer(Options options);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  int port() const { return port_; }
  std::string url() const;
  const TempDir& dir() const { return dir_; }

  // A client for the REST API with the token header (unless withToken is false).
  httplib::Client Client(bool withToken = true) const;
  // GET below /api2/json, expecting 200; returns the parsed "data".
  Json Get(const std::string& path) const;
  OrderedJson GetOrdered(const std::string& path) const;
  // PUT a form below /api2/json.
  httplib::Result Put(const std::string& path, const std::string& form) const;
  // Control endpoint: method, path below /_sim, JSON body; returns status and body.
  std::pair<int, Json> Control(const std::string& method, const std::string& path, const Json& body = Json()) const;
  // Control call that must succeed.
  Json Ctl(const std::string& method, const std::string& path, const Json& body = Json()) const;

  // Sends SIGTERM and waits; returns the exit status.
  int Stop();

private:
  Options options_;
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace simtest
