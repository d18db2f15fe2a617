// The stop-aware transfer against an HTTP server on 127.0.0.1: a completed
// transfer that keeps its connection, a stop that ends a transfer waiting
// for its answer, and failures in libcurl's words.

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include "net/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvane::net {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Requests to the test server never go through a proxy from the environment.
[[maybe_unused]] const bool kNoProxy = ::setenv("no_proxy", "127.0.0.1", 1) == 0;

// Answers /fast at once and holds /slow until released (or 20 s passed).
class Server {
 public:
  Server() {
    server_.Get("/fast", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(mutex_);
      // Only /fast records the client port, so an empty Ports() means no /fast request arrived,
      // and equal ports mean one reused TCP connection.
      ports_.push_back(req.remote_port);
      lastHeader_ = req.get_header_value("X-Probe");
      res.set_content("hello", "text/plain");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      arrived_ = true;
      changed_.notify_all();
      // Holds the answer until Release is called or 20 s pass, which keeps a transfer waiting for
      // its answer.
      changed_.wait_for(lock, 20s, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    // Release comes first so a held /slow handler returns; otherwise stop and join would wait out
    // its 20 s.
    Release();
    server_.stop();
    thread_.join();
  }

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void WaitForSlowRequest() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return arrived_; });
  }
  void Release() {
    std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<int> Ports() {
    std::lock_guard guard(mutex_);
    return ports_;
  }
  std::string LastHeader() {
    std::lock_guard guard(mutex_);
    return lastHeader_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false, released_ = false;
  std::vector<int> ports_;
  std::string lastHeader_;
};

// libcurl write callback: appends each chunk to the std::string passed as CURLOPT_WRITEDATA and
// reports every byte as taken, since a smaller count makes libcurl fail the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A transfer that collects the body of url into body.
std::unique_ptr<Transfer> get(const std::string& url, std::string& body,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto transfer = Transfer::New(limit);
  EXPECT_TRUE(transfer);
  if (!transfer) return nullptr;
  curl_easy_setopt(transfer->Easy(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(transfer->Easy(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(transfer->Easy(), CURLOPT_WRITEDATA, &body);
  return transfer;
}

// A port that was free a moment ago: nothing listens there.
int freePort() {
  // Binding port 0 lets the kernel pick a free port, which getsockname reads back; closing the
  // socket leaves nothing listening there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Yields a placeholder text on success, so an expected failure that did not happen still prints a
// readable mismatch.
std::string causeOf(const Outcome& outcome) { return outcome ? "<kein fehler>" : outcome.error().cause.Message(); }

TEST(TransferTest, RunsAgainOnTheSameConnection) {
  Server server;
  std::string body;
  auto transfer = get(server.URL("/fast"), body);
  ASSERT_TRUE(transfer);
  // libcurl keeps only a pointer to the header list, so headers must stay alive through every
  // Perform below.
  HeaderList headers;
  ASSERT_TRUE(headers.Append("X-Probe: 1"));
  curl_easy_setopt(transfer->Easy(), CURLOPT_HTTPHEADER, headers.get());
  std::stop_source stop;
  for (int i = 0; i < 3; ++i) {
    body.clear();
    auto outcome = transfer->Perform(stop.get_token());
    ASSERT_TRUE(outcome) << causeOf(outcome);
    EXPECT_EQ(body, "hello");
  }
  // The header set once before the loop is still sent on the third run.
  EXPECT_EQ(server.LastHeader(), "1");
  std::vector<int> ports = server.Ports();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST(TransferTest, StopEndsATransferWaitingForItsAnswer) {
  Server server;
  std::string body;
  auto transfer = get(server.URL("/slow"), body);
  ASSERT_TRUE(transfer);
  std::stop_source stop;
  // Stops only after the server holds /slow, so the stop hits a transfer already waiting for its
  // answer rather than one not yet started.
  std::jthread stopper([&] {
    server.WaitForSlowRequest();
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto outcome = transfer->Perform(stop.get_token());
  auto took = std::chrono::steady_clock::now() - started;
  // Lets the held handler finish so the server can shut down without its 20 s wait.
  server.Release();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, Failure::Kind::Stopped);
  EXPECT_EQ(causeOf(outcome), "abgebrochen");
  EXPECT_TRUE(outcome.error().cause.IsStopped());
  EXPECT_LT(took, 10s);  // far below the server's 20 s hold

  // A token that has fired does not reach the server at all.
  auto again = get(server.URL("/fast"), body);
  ASSERT_TRUE(again);
  // The token fired already, so this Perform fails without sending anything; a /fast request would
  // have recorded a port.
  EXPECT_EQ(causeOf(again->Perform(stop.get_token())), "abgebrochen");
  EXPECT_TRUE(server.Ports().empty());
}

TEST(TransferTest, FailuresCarryLibcurlsReason) {
  Server server;
  int closedPort = freePort();
  // One case per libcurl failure. A 200 ms limit against the held /slow answer times out. A port
  // with no listener refuses the connection. A gopher URL is shut out by the protocol list set
  // below.
  struct Case {
    std::string url;
    std::chrono::milliseconds limit;
    CURLcode code;
    std::string cause;
  } cases[] = {
      {server.URL("/slow"), 200ms, CURLE_OPERATION_TIMEDOUT, "timed out after"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", 30s, CURLE_COULDNT_CONNECT, "127.0.0.1"},
      {"gopher://127.0.0.1/", 30s, CURLE_UNSUPPORTED_PROTOCOL, "gopher"},
  };
  std::stop_source stop;
  for (const Case& c : cases) {
    std::string body;
    auto transfer = get(c.url, body, c.limit);
    ASSERT_TRUE(transfer);
    // Allows only http and https, which turns the gopher case into CURLE_UNSUPPORTED_PROTOCOL.
    curl_easy_setopt(transfer->Easy(), CURLOPT_PROTOCOLS_STR, "http,https");
    auto outcome = transfer->Perform(stop.get_token());
    ASSERT_FALSE(outcome) << c.url;
    EXPECT_EQ(outcome.error().kind, Failure::Kind::Transfer) << c.url;
    EXPECT_EQ(outcome.error().code, c.code) << c.url;
    // Only a part of libcurl's message is compared, such as the address or the scheme.
    EXPECT_THAT(causeOf(outcome), HasSubstr(c.cause)) << c.url;
  }
}

}  // namespace
}  // namespace korvane::net
