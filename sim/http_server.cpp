/*
 * Serves HTTP/1.1 over plain TCP or TLS, with one detached thread per accepted connection. Serve
 * polls the listening socket and the wake eventfd, and records each connection in active_ and
 * open_ under mu_. It then hands the socket to connection, which wraps it in a Conn, reads
 * requests with readRequest, calls the handler and writes the head from renderHead plus the body.
 * Stop sets stop_, makes the eventfd readable so every poll returns at once, and shuts down the
 * open sockets; Serve then waits on idle_ until active_ is zero. Sockets are closed only by the
 * finishing step in Serve, never by Conn.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

namespace pvesim {

namespace {

// kMaxHeaderBytes caps the unconsumed bytes while a header or line delimiter is searched for, and
// kMaxBodyBytes caps the decoded body; kPollMs is the slice between checks of stop_.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr int kPollMs = 200;
constexpr int kIdleSeconds = 300;

// Goes through unsigned char because std::tolower on a negative char value is undefined.
std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips blanks and tabs at both ends, and also a trailing carriage return.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Returns the value of one hex digit, or -1 for any other character; callers use -1 to stop or to
// reject input.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// gmtime_r rather than gmtime keeps this safe to call from several connection threads at once.
std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// One accepted connection, plain or TLS, with a read buffer.
class Conn {
public:
  Conn(int fd, SSL* ssl, int wakeFd) : fd_(fd), ssl_(ssl), wakeFd_(wakeFd) {}
  // The socket itself is closed by the owner, after it has been unregistered.
  ~Conn() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }

  // SSL_pending counts bytes OpenSSL has already decrypted, which poll on the socket cannot see;
  // without it a request already received could wait for the idle timeout.
  bool buffered() const { return pos_ < buf_.size() || (ssl_ && SSL_pending(ssl_) > 0); }

  // Waits until data can be read. false on stop, idle timeout or hang-up.
  bool waitReadable(const std::atomic<bool>& stop) {
    // Only poll timeouts add to waited, so a connection ends after 1500 rounds of 200 ms (300 s)
    // without any event.
    int waited = 0;
    while (!buffered()) {
      if (stop.load()) return false;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int r = ::poll(p, 2, kPollMs);
      // An event on either descriptor ends the wait, but it counts as readable only if the socket
      // itself has an event and Stop has not been called. The eventfd is never read here, so after
      // Stop it stays readable.
      if (r > 0) return p[0].revents != 0 && !stop.load();
      if (r < 0 && errno != EINTR) return false;
      waited += kPollMs;
      if (waited > kIdleSeconds * 1000) return false;
    }
    return true;
  }

  // Reads more bytes into the buffer; false on end of stream or error.
  bool fill() {
    // The buffer is reset only when fully consumed, so bytes of a following pipelined request are
    // kept.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char tmp[16384];
    for (;;) {
      ssize_t n;
      if (ssl_) {
        // The socket blocks (with time limits), so any failure here, a
        // timeout included, ends the connection.
        int r = SSL_read(ssl_, tmp, sizeof tmp);
        if (r <= 0) {
          ERR_clear_error();
          return false;
        }
        n = r;
      } else {
        // A timeout from the SO_RCVTIMEO set in Serve returns -1 with an errno other than EINTR
        // and ends the connection, just like n == 0, the peer's orderly close.
        n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
      }
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  // Reads up to and including "\r\n\r\n"; returns the block without it.
  bool readHeaderBlock(std::string& out) { return readThrough("\r\n\r\n", out); }
  bool readLine(std::string& out) { return readThrough("\r\n", out); }

  // Appends to out rather than replacing it, so chunked bodies accumulate piece by piece.
  bool readExact(size_t n, std::string& out) {
    while (buf_.size() - pos_ < n)
      if (!fill()) return false;
    out.append(buf_, pos_, n);
    pos_ += n;
    return true;
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        // SSL_write takes an int length, so each call sends at most 1 GiB and the loop sends the
        // rest.
        int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
        if (r <= 0) {
          ERR_clear_error();
          return false;
        }
        data.remove_prefix(static_cast<size_t>(r));
      } else {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data.remove_prefix(static_cast<size_t>(r));
      }
    }
    return true;
  }

private:
  // Reads up to and including the delimiter; returns what came before it.
  // A header or line longer than the limit ends the connection.
  bool readThrough(std::string_view delimiter, std::string& out) {
    for (;;) {
      size_t end = buf_.find(delimiter, pos_);
      if (end != std::string::npos) {
        out.assign(buf_, pos_, end - pos_);
        pos_ = end + delimiter.size();
        return true;
      }
      // The limit is checked before reading more, so the buffer can pass it by one read of up to
      // 16 KiB before the connection ends.
      if (buf_.size() - pos_ > kMaxHeaderBytes) return false;
      if (!fill()) return false;
    }
  }

  int fd_;
  SSL* ssl_;
  int wakeFd_;
  std::string buf_;
  size_t pos_ = 0;
};

// Closed ends the connection without an answer; Bad is answered with 400 and then the connection
// closes.
enum class ReadResult { Ok, Closed, Bad };

// keepAlive comes out true for HTTP/1.1 unless the connection header says close, and true for
// HTTP/1.0 only with keep-alive. A header block over the limit yields Closed, so no 400 is sent
// for it.
ReadResult readRequest(Conn& c, HttpRequest& req, bool& keepAlive) {
  std::string head;
  if (!c.readHeaderBlock(head)) return ReadResult::Closed;
  // Tolerate stray line breaks between requests.
  size_t start = head.find_first_not_of("\r\n");
  if (start == std::string::npos) return ReadResult::Bad;
  std::string_view h(head);
  h.remove_prefix(start);

  size_t eol = h.find("\r\n");
  std::string_view line = h.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : h.substr(eol + 2);

  // The method ends at the first blank and the version starts after the last. "GET
  // /api2/json/nodes?full=1 HTTP/1.1" gives target "/api2/json/nodes?full=1", path
  // "/api2/json/nodes" and query "full=1". A line with one blank has sp1 equal to sp2 and is
  // rejected.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return ReadResult::Bad;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return ReadResult::Bad;
  if (req.target.empty() || req.target[0] != '/') return ReadResult::Bad;

  size_t q = req.target.find('?');
  // The path is decoded without turning "+" into a blank; the query stays raw for the handler, for
  // instance for ParseForm.
  req.path = PercentDecode(std::string_view(req.target).substr(0, q), false);
  req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);

  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view hl = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = hl.find(':');
    if (colon == std::string_view::npos) return ReadResult::Bad;
    // Names are trimmed and lower-cased so Header lookups match any spelling; repeated names are
    // all kept, in arrival order.
    req.headers.emplace_back(lower(trim(hl.substr(0, colon))),
                             std::string(trim(hl.substr(colon + 1))));
  }

  keepAlive = version == "HTTP/1.1";
  if (const auto* conn = req.Header("connection")) {
    if (iequals(*conn, "close")) keepAlive = false;
    if (iequals(*conn, "keep-alive")) keepAlive = true;
  }

  // The interim answer has to go out before the body is read, since a client waiting for it holds
  // the body back.
  if (const auto* expect = req.Header("expect"); expect && iequals(*expect, "100-continue")) {
    if (!c.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return ReadResult::Closed;
  }

  const auto* te = req.Header("transfer-encoding");
  // Chunked encoding wins over Content-Length when both are present; with neither header the body
  // stays empty.
  if (te && iequals(*te, "chunked")) {
    for (;;) {
      std::string sizeLine;
      if (!c.readLine(sizeLine)) return ReadResult::Closed;
      size_t n = 0;
      bool any = false;
      // Hex digits are read up to the first other character, so a chunk extension is ignored:
      // "1a;x=y" gives 26. Checking the cap after each digit also keeps n from overflowing.
      for (char ch : sizeLine) {
        int v = hexValue(ch);
        if (v < 0) break;
        n = n * 16 + static_cast<size_t>(v);
        any = true;
        if (n > kMaxBodyBytes) return ReadResult::Bad;
      }
      if (!any) return ReadResult::Bad;
      // The zero-size chunk ends the body; trailer lines up to the empty one are read and
      // discarded.
      if (n == 0) {
        std::string trailer;
        do {
          if (!c.readLine(trailer)) return ReadResult::Closed;
        } while (!trailer.empty());
        break;
      }
      if (req.body.size() + n > kMaxBodyBytes) return ReadResult::Bad;
      if (!c.readExact(n, req.body)) return ReadResult::Closed;
      std::string crlf;
      // Each chunk's data must be followed directly by an empty line.
      if (!c.readLine(crlf) || !crlf.empty()) return ReadResult::Bad;
    }
  } else if (const auto* cl = req.Header("content-length")) {
    size_t n = 0;
    if (cl->empty()) return ReadResult::Bad;
    // Only plain decimal digits pass; a sign, a blank or a list of values makes the request Bad.
    for (char ch : *cl) {
      if (ch < '0' || ch > '9') return ReadResult::Bad;
      n = n * 10 + static_cast<size_t>(ch - '0');
      if (n > kMaxBodyBytes) return ReadResult::Bad;
    }
    if (!c.readExact(n, req.body)) return ReadResult::Closed;
  }
  return ReadResult::Ok;
}

// Line breaks become blanks so handler text cannot end the status line early or add header lines;
// trailing blanks are then dropped.
std::string sanitizeReason(std::string_view reason) {
  std::string r;
  r.reserve(reason.size());
  for (char c : reason) r.push_back(c == '\r' || c == '\n' ? ' ' : c);
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

// Content-Length is always the body size, for HEAD too, where connection leaves the body out. Date
// and Expires carry the same time, and handler headers follow the fixed ones unchanged.
std::string renderHead(const HttpResponse& res, bool keepAlive) {
  std::string out;
  out.reserve(256);
  std::string reason = res.reason.empty() ? std::string(StatusPhrase(res.status))
                                          : sanitizeReason(res.reason);
  std::string date = httpDate();
  out += "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += reason;
  out += "\r\nCache-Control: max-age=0\r\nConnection: ";
  out += keepAlive ? "Keep-Alive" : "close";
  out += "\r\nDate: " + date;
  out += "\r\nPragma: no-cache\r\nServer: pve-api-daemon/3.0\r\nContent-Length: ";
  out += std::to_string(res.body.size());
  if (!res.contentType.empty()) out += "\r\nContent-Type: " + res.contentType;
  out += "\r\nExpires: " + date;
  for (const auto& [k, v] : res.headers) out += "\r\n" + k + ": " + v;
  out += "\r\n\r\n";
  return out;
}

}  // namespace

// Linear search with exact comparison, so the name must be passed in lower case; with repeated
// headers the first one wins.
const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

std::string_view StatusPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 596: return "Broken pipe";
    default: return "Unknown";
  }
}

// A "%" not followed by two hex digits is copied as it is: "a%2Fb" gives "a/b", while "50%" stays
// "50%".
std::string PercentDecode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsBlank && c == '+' ? ' ' : c);
  }
  return out;
}

// Splitting happens before decoding, so an escaped "%26" or "%3D" stays inside its key or value.
// Empty pieces, as in "a=1&&b=2", are skipped, and a piece without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(PercentDecode(pair, true), std::string());
    else
      out.emplace_back(PercentDecode(pair.substr(0, eq), true),
                       PercentDecode(pair.substr(eq + 1), true));
  }
  return out;
}

// If eventfd fails, wakeFd_ is -1; poll ignores negative descriptors, and Stop and the destructor
// check for it.
HttpServer::HttpServer(Handler handler, SSL_CTX* tls)
    : handler_(std::move(handler)), tls_(tls), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HttpServer::~HttpServer() {
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Tries the resolved addresses in order and keeps the first that binds and listens; with port 0,
// getsockname reports the port the kernel chose. Only the error of the last failed address is
// returned.
std::expected<int, std::string> HttpServer::Listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return std::unexpected("resolve " + host + ": " + gai_strerror(rc));
  std::string lastError = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      int bound = ss.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      ::freeaddrinfo(res);
      listenFd_ = fd;
      return bound;
    }
    lastError = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return std::unexpected("listen on " + host + ":" + service + ": " + lastError);
}

void HttpServer::Serve() {
  while (!stop_.load()) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(p, 2, kPollMs);
    // Timeouts, poll errors and wake-ups without a pending connection all go back to checking
    // stop_.
    if (r <= 0 || p[0].revents == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Thirty-second send and receive timeouts make a stalled peer fail reads and writes instead of
    // holding a thread indefinitely.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    {
      // Counting the connection before its thread exists keeps Serve's final wait from returning
      // while the thread is still being created.
      std::lock_guard lock(mu_);
      ++active_;
      open_.insert(fd);
    }
    // Closing the socket and removing it from open_ under the same lock keeps Stop from shutting
    // down a descriptor number that was already closed and reused.
    auto finished = [this, fd] {
      std::lock_guard lock(mu_);
      open_.erase(fd);
      ::close(fd);
      if (--active_ == 0) idle_.notify_all();
    };
    try {
      std::thread([this, fd, finished] {
        connection(fd);
        finished();
      }).detach();
    } catch (const std::system_error&) {
      finished();  // no thread to be had: refuse the connection
    }
  }
  // Waits for every connection's finishing step, so handler_ and this object outlive all
  // connection threads.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

// stop_ is set before the wake-up so any poll it ends sees the flag; shutting down the open
// sockets makes blocked reads and writes in connection threads return.
void HttpServer::Stop() {
  stop_.store(true);
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  std::lock_guard lock(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

// Returns when the peer closes, a read or write fails, the request asks for close, the handler
// sets drop, or Stop is seen; the Conn destructor then ends TLS before the caller closes the
// socket.
void HttpServer::connection(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_);
    if (!ssl) return;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) <= 0) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
  }
  Conn c(fd, ssl, wakeFd_);
  for (;;) {
    if (!c.waitReadable(stop_)) return;
    HttpRequest req;
    // Polls with a zero timeout for a hang-up, so a handler can notice a client that has left.
    req.peerGone = [fd] {
      pollfd p{fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
    bool keepAlive = false;
    ReadResult rr = readRequest(c, req, keepAlive);
    if (rr == ReadResult::Closed) return;
    HttpResponse res;
    // A malformed request gets 400 with no content type and an empty body, and the connection
    // closes after it.
    if (rr == ReadResult::Bad) {
      res.status = 400;
      res.reason = "Bad Request";
      res.contentType.clear();
      keepAlive = false;
    } else {
      try {
        handler_(req, res);
      } catch (const std::exception& e) {
        // The response is reset so partial changes by the handler are dropped; the exception text
        // goes into the reason phrase, which renderHead cleans of line breaks.
        res = HttpResponse{};
        res.status = 500;
        res.reason = std::string("internal error: ") + e.what();
      }
      if (res.drop) return;
    }
    // After Stop the current answer still goes out, but with Connection: close, and the loop ends.
    if (stop_.load()) keepAlive = false;
    bool headOnly = req.method == "HEAD";
    std::string out = renderHead(res, keepAlive);
    if (!headOnly) out += res.body;
    if (!c.writeAll(out)) return;
    if (!keepAlive) return;
  }
}

}  // namespace pvesim
