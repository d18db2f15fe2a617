// A small HTTP/1.1 server (keep-alive, optional TLS) for the simulator.
// Proxmox VE puts its error messages into the reason phrase of the status line
// ("500 Configuration file ... does not exist"), so the server must send any
// reason text the handler chooses; that is why the simulator has its own server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace pvesim {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path without the query
  std::string query;   // raw text after "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // True once the client has closed its end of the connection (it went away
  // while its answer was still being prepared). Set by the server.
  std::function<bool()> peerGone;

  // Value of the first header with that (lower-case) name, or nullptr.
  const std::string* Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase for the status
  std::string contentType = "application/json;charset=UTF-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop = false;  // close the connection without answering
};

// Standard reason phrase ("Not Found"); "Unknown" for codes without one.
std::string_view StatusPhrase(int status);

// Decodes %XX escapes; with plusIsBlank also "+" to a blank (form encoding).
std::string PercentDecode(std::string_view s, bool plusIsBlank);
// Splits "a=1&b=2" into decoded pairs, in order.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view s);

class HttpServer {
public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

  // tls may be null for plain HTTP; the server does not take ownership.
  HttpServer(Handler handler, SSL_CTX* tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0 picks a free one) and returns the bound port.
  std::expected<int, std::string> Listen(const std::string& host, int port);
  // Accepts connections until Stop; returns when all connections have ended.
  void Serve();
  // Asks Serve to end; open connections close at their next idle moment.
  void Stop();
  bool Stopping() const { return stop_.load(); }

private:
  void connection(int fd);

  Handler handler_;
  SSL_CTX* tls_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // readable once Stop was called; every poll watches it
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  std::set<int> open_;  // sockets of running connections, shut down by Stop
};

}  // namespace pvesim
