// The line connection against a server that never pauses: lines already
// waiting do not hide a stop or the passed time limit.

#include "net/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "base/descriptor.h"

namespace korvane::net {
namespace {

using namespace std::chrono_literals;

// A listening socket on the loopback; the connection is taken from its
// backlog once the client has connected.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.Get(), 1), 0);
    socklen_t size = sizeof addr;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = std::to_string(ntohs(addr.sin_port));
  }
  const std::string& Port() const { return port_; }
  base::Descriptor Accept() { return base::Descriptor(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  base::Descriptor fd_;
  std::string port_;
};

// Lines that are all in the client's socket buffer when the send returns.
void SendLines(int fd) {
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "220-x\r\n";
  ASSERT_EQ(::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
}

TEST(ConnectionTest, StopAndLimitAreSeenWhileLinesAreWaiting) {
  {
    SCOPED_TRACE("stop");
    Listener listener;
    std::stop_source stop;
    Connection conn(stop.get_token(), 30s);
    ASSERT_TRUE(conn.Open("127.0.0.1", listener.Port()));
    base::Descriptor server = listener.Accept();
    SendLines(server.Get());
    ASSERT_EQ(conn.ReadLine().value_or("?"), "220-x");

    stop.request_stop();
    auto line = conn.ReadLine();
    ASSERT_FALSE(line);
    EXPECT_TRUE(line.error().IsStopped());
    EXPECT_EQ(line.error().Message(), "abgebrochen");
  }
  {
    SCOPED_TRACE("time limit");
    Listener listener;
    Connection conn({}, 50ms);
    ASSERT_TRUE(conn.Open("127.0.0.1", listener.Port()));
    base::Descriptor server = listener.Accept();
    SendLines(server.Get());
    std::this_thread::sleep_for(100ms);  // past the limit, with lines waiting
    auto line = conn.ReadLine();
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().Message(), "keine antwort innerhalb von 50ms");
  }
}

}  // namespace
}  // namespace korvane::net
