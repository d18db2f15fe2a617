// The simulator's HTTP face: the REST API under /api2/json (token check,
// {"data":...} envelope, injected faults, a log of received writes) and the
// control endpoint under /_sim/ used by tests, the demo and benchmarks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cluster.h"
#include "http_server.h"

namespace pvesim {

struct ApiToken {
  std::string id;      // user@realm!name
  std::string secret;
};

// Parses "user@realm!name=SECRET" (split at the last "=").
std::optional<ApiToken> ParseToken(std::string_view text);

class Api {
public:
  Api(std::unique_ptr<Cluster> cluster, Json scenario, std::vector<ApiToken> tokens);

  void Handle(const HttpRequest& req, HttpResponse& res);
  // Lets long delays end early when the server stops.
  void SetStopFlag(const HttpServer* server) { server_ = server; }

private:
  struct Fault {
    uint64_t id = 0;
    std::string method;  // empty: any
    std::string path;    // below /api2/json
    bool prefix = false;
    int status = 0;
    std::string reason;
    std::optional<std::string> body;
    bool malformed = false;
    bool drop = false;
    int64_t delayMs = 0;
    int64_t remaining = -1;  // -1: until cleared
    uint64_t hits = 0;
  };

  void handleApi(const HttpRequest& req, HttpResponse& res, std::string rel);
  void handleControl(const HttpRequest& req, HttpResponse& res, std::string_view rel);
  void handleSystemctl(const HttpRequest& req, HttpResponse& res, std::string_view verb, const Json& body);
  std::optional<HttpResponse> checkToken(const HttpRequest& req);
  std::optional<Fault> takeFault(std::string_view method, std::string_view rel);
  // Waits, ending early when the server stops or (with req) the client goes away.
  void sleepMs(int64_t ms, const HttpRequest* req = nullptr) const;
  static Json faultJson(const Fault& f);

  std::mutex mu_;
  std::unique_ptr<Cluster> cluster_;
  Json scenario_;
  std::vector<ApiToken> tokens_;
  std::vector<Fault> faults_;
  uint64_t faultSeq_ = 0;
  std::vector<Json> writes_;
  uint64_t writeSeq_ = 0;
  // REST requests received, by "METHOD /path" (without query), for benchmarks.
  std::map<std::string, uint64_t, std::less<>> requestCounts_;
  uint64_t requestTotal_ = 0;
  const HttpServer* server_ = nullptr;
};

// `pvesim serve ...`; returns the process exit status.
int RunServe(int argc, char** argv);

}  // namespace pvesim
