#include "mail/smtp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/oserror.h"
#include "base/quote.h"

namespace korvane::mail {
namespace {

using base::Fail;
using base::Failf;
using base::Result;
using base::Status;
using SteadyClock = std::chrono::steady_clock;

// The name this client gives itself in EHLO and HELO.
constexpr std::string_view kClientName = "localhost";
// A reply line longer than this is no SMTP any more.
constexpr size_t kMaxReplyLine = 64 * 1024;

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text after the code, one per line

  std::string Text() const {
    std::string text = std::to_string(code);
    for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? " " : "; ") + lines[i];
    return text;
  }
};

// Keywords of an EHLO reply (upper case) with their parameters.
using Extensions = std::map<std::string, std::string>;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Marks the wake-up descriptor readable; runs on the thread that stops.
struct Waker {
  int fd;
  void operator()() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
};

struct SSLCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SSLFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsIPAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The first queued OpenSSL error as text, the queue emptied.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unbekannter fehler";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// One connection to the server: plain at first, TLS after StartTLS. TLS runs
// over memory buffers so that every byte on the socket passes the same
// stop- and deadline-aware waits.
class Connection {
 public:
  Connection(std::stop_token stop, std::chrono::milliseconds limit)
      : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wakeError_(wake_.Get() < 0 ? errno : 0),
        limit_(limit),
        deadline_(SteadyClock::now() + limit) {
    if (wake_.Get() >= 0) onStop_.emplace(std::move(stop), Waker{wake_.Get()});
  }

  Status Open(const std::string& host, const std::string& port) {
    if (wake_.Get() < 0) return Fail(base::Error("eventfd: " + base::ErrnoText(wakeError_)));
    auto found = resolve(host, port);
    if (!found) return Fail(found.error());
    base::Error last("keine adresse");
    for (const addrinfo* a = found->get(); a != nullptr; a = a->ai_next) {
      auto connected = connectTo(*a);
      if (connected) return base::Ok();
      last = connected.error();
      if (stopped_ || expired_) break;
    }
    return Fail(base::Error(fmt::format("verbinden mit {}: {}", JoinHostPort(host, port), last.Message())));
  }

  bool Encrypted() const { return ssl_ != nullptr; }

  Status Write(std::string_view data) {
    if (!ssl_) return sendRaw(data);
    while (!data.empty()) {
      auto n = driveTLS([&] { return SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())); });
      if (!n) return Fail(n.error());
      data.remove_prefix(static_cast<size_t>(*n));
    }
    return base::Ok();
  }

  Result<Reply> ReadReply() {
    Reply reply;
    for (;;) {
      auto line = readLine();
      if (!line) return Fail(line.error());
      if (line->size() < 3 || !isDigits(line->substr(0, 3)) || (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-')) {
        return Failf("ungültige antwort des servers: {}", base::Quote(*line));
      }
      int code = std::stoi(line->substr(0, 3));
      if (reply.code != 0 && code != reply.code) {
        return Failf("ungültige antwort des servers: {}", base::Quote(*line));
      }
      reply.code = code;
      reply.lines.push_back(line->size() > 4 ? line->substr(4) : "");
      if (line->size() == 3 || (*line)[3] == ' ') return reply;
    }
  }

  Status StartTLS(const std::string& host, const std::filesystem::path& caFile) {
    ERR_clear_error();
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return Fail(base::Error("tls: " + OpenSSLError()));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_.get())
                                : SSL_CTX_load_verify_locations(ctx_.get(), caFile.c_str(), nullptr);
    if (loaded != 1) return Failf("tls: zertifizierungsstellen laden: {}", OpenSSLError());

    std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx_.get()));
    if (!ssl) return Fail(base::Error("tls: " + OpenSSLError()));
    if (IsIPAddress(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl.get(), host.c_str());
      SSL_set1_host(ssl.get(), host.c_str());
    }
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      return Fail(base::Error("tls: " + OpenSSLError()));
    }
    SSL_set_bio(ssl.get(), in, out);  // the SSL owns both from here
    in_ = in;
    out_ = out;
    SSL_set_connect_state(ssl.get());
    ssl_ = std::move(ssl);

    auto shaken = driveTLS([&] { return SSL_do_handshake(ssl_.get()); });
    if (shaken) return base::Ok();
    if (long verified = SSL_get_verify_result(ssl_.get()); verified != X509_V_OK) {
      return Failf("tls: zertifikat von {} nicht anerkannt: {}", host, X509_verify_cert_error_string(verified));
    }
    return Fail(shaken.error());
  }

 private:
  using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

  // A name lookup in a thread of its own, so that waiting for it stays
  // stoppable; the thread cleans up after itself when nobody waits any more.
  struct Lookup {
    std::mutex mutex;
    bool abandoned = false;
    int rc = 0;
    addrinfo* list = nullptr;
    Descriptor done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  };

  Result<AddressList> resolve(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    auto failed = [&](int rc) { return Failf("{} auflösen: {}", host, ::gai_strerror(rc)); };
    // An address needs no lookup.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc == 0) return AddressList(list, &::freeaddrinfo);
    if (rc != EAI_NONAME) return failed(rc);

    hints.ai_flags = 0;
    auto lookup = std::make_shared<Lookup>();
    if (lookup->done.Get() < 0) return Fail(base::Error("eventfd: " + base::ErrnoText(errno)));
    try {
      std::thread([lookup, host, port, hints] {
        addrinfo* found = nullptr;
        int result = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        std::lock_guard guard(lookup->mutex);
        if (lookup->abandoned) {
          if (found != nullptr) ::freeaddrinfo(found);
          return;
        }
        lookup->rc = result;
        lookup->list = found;
        Waker{lookup->done.Get()}();
      }).detach();
    } catch (const std::system_error& e) {
      return Failf("{} auflösen: {}", host, e.what());
    }
    auto ready = wait(lookup->done.Get(), POLLIN);
    std::lock_guard guard(lookup->mutex);
    if (!ready) {
      lookup->abandoned = true;
      if (lookup->list != nullptr) ::freeaddrinfo(std::exchange(lookup->list, nullptr));
      return Fail(ready.error().Wrap(fmt::format("{} auflösen", host)));
    }
    if (lookup->rc != 0) return failed(lookup->rc);
    return AddressList(std::exchange(lookup->list, nullptr), &::freeaddrinfo);
  }

  Status connectTo(const addrinfo& a) {
    sock_ = Descriptor(::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
    if (sock_.Get() < 0) return Fail(base::Error(base::ErrnoText(errno)));
    if (::connect(sock_.Get(), a.ai_addr, a.ai_addrlen) == 0) return base::Ok();
    if (errno != EINPROGRESS) return Fail(base::Error(base::ErrnoText(errno)));
    if (auto ready = wait(POLLOUT); !ready) return ready;
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(sock_.Get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    if (err != 0) return Fail(base::Error(base::ErrnoText(err)));
    return base::Ok();
  }

  // Waits until the socket is ready for events, the caller stops or the
  // time limit of the whole exchange has passed.
  Status wait(short events) { return wait(sock_.Get(), events); }

  Status wait(int fd, short events) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
      if (left.count() <= 0) return expired();
      pollfd fds[2] = {{fd, events, 0}, {wake_.Get(), POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(base::Error("poll: " + base::ErrnoText(errno)));
      }
      if (fds[1].revents != 0) {
        stopped_ = true;
        return Fail(base::Error("abgebrochen"));
      }
      if (fds[0].revents != 0) return base::Ok();
    }
  }

  std::unexpected<base::Error> expired() {
    expired_ = true;
    return Failf("keine antwort innerhalb von {}", base::FormatDuration(limit_));
  }

  Status sendRaw(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(sock_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(base::Error("senden: " + base::ErrnoText(errno)));
      if (auto ready = wait(POLLOUT); !ready) return ready;
    }
    return base::Ok();
  }

  // Some bytes from the socket; fails when the server closed the connection.
  Result<std::string> receiveRaw() {
    char buffer[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(sock_.Get(), buffer, sizeof buffer, 0);
      if (n > 0) return std::string(buffer, static_cast<size_t>(n));
      if (n == 0) return Fail(base::Error("der server hat die verbindung geschlossen"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(base::Error("empfangen: " + base::ErrnoText(errno)));
      if (auto ready = wait(POLLIN); !ready) return Fail(ready.error());
    }
  }

  // Sends what OpenSSL has queued for the server.
  Status flushTLS() {
    char buffer[16 * 1024];
    while (BIO_ctrl_pending(out_) > 0) {
      int n = BIO_read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      if (auto sent = sendRaw(std::string_view(buffer, static_cast<size_t>(n))); !sent) return sent;
    }
    return base::Ok();
  }

  // Runs one OpenSSL operation to its end, feeding it from the socket.
  template <class Op>
  Result<int> driveTLS(Op op) {
    for (;;) {
      ERR_clear_error();
      int rc = op();
      int err = SSL_get_error(ssl_.get(), rc);
      if (auto flushed = flushTLS(); !flushed) return Fail(flushed.error());
      if (rc > 0) return rc;
      if (err != SSL_ERROR_WANT_READ) {
        if (err == SSL_ERROR_ZERO_RETURN) return Fail(base::Error("der server hat die verbindung geschlossen"));
        return Failf("tls: {}", OpenSSLError());
      }
      auto data = receiveRaw();
      if (!data) return Fail(data.error());
      BIO_write(in_, data->data(), static_cast<int>(data->size()));
    }
  }

  Result<std::string> receive() {
    if (!ssl_) return receiveRaw();
    char buffer[16 * 1024];
    auto n = driveTLS([&] { return SSL_read(ssl_.get(), buffer, sizeof buffer); });
    if (!n) return Fail(n.error());
    return std::string(buffer, static_cast<size_t>(*n));
  }

  // One reply line without its CR LF.
  Result<std::string> readLine() {
    for (;;) {
      if (size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (pending_.size() > kMaxReplyLine) return Fail(base::Error("antwortzeile des servers zu lang"));
      auto data = receive();
      if (!data) return Fail(data.error());
      pending_ += *data;
    }
  }

  static bool isDigits(std::string_view text) {
    for (char c : text) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }

  Descriptor wake_;
  int wakeError_;
  std::optional<std::stop_callback<Waker>> onStop_;
  std::chrono::milliseconds limit_;
  SteadyClock::time_point deadline_;
  Descriptor sock_;
  bool stopped_ = false;
  bool expired_ = false;
  std::unique_ptr<SSL_CTX, SSLCtxFree> ctx_;
  std::unique_ptr<SSL, SSLFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  std::string pending_;  // received, not yet read as a line
};

// Sends one command and reads its reply, whatever its code. The command text
// itself never goes into an error, since it may carry the password.
Result<Reply> Ask(Connection& conn, std::string_view step, std::string_view command) {
  if (auto sent = conn.Write(fmt::format("{}\r\n", command)); !sent) return Fail(sent.error().Wrap(step));
  auto reply = conn.ReadReply();
  if (!reply) return Fail(reply.error().Wrap(step));
  return reply;
}

// Ask, failing with step and the server's words on a code outside accepted.
Result<Reply> Command(Connection& conn, std::string_view step, std::string_view command,
                      std::initializer_list<int> accepted) {
  auto reply = Ask(conn, step, command);
  if (!reply) return reply;
  for (int code : accepted) {
    if (reply->code == code) return reply;
  }
  return Failf("{}: {}", step, reply->Text());
}

Extensions ParseExtensions(const Reply& reply) {
  Extensions extensions;
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    std::string_view line = reply.lines[i];
    size_t blank = line.find(' ');
    std::string keyword(line.substr(0, blank));
    for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    extensions[keyword] = blank == std::string_view::npos ? "" : std::string(line.substr(blank + 1));
  }
  return extensions;
}

// EHLO, or HELO for a server that does not understand EHLO (no extensions then).
Result<Extensions> Hello(Connection& conn) {
  auto ehlo = Ask(conn, "EHLO", fmt::format("EHLO {}", kClientName));
  if (!ehlo) return Fail(ehlo.error());
  if (ehlo->code == 250) return ParseExtensions(*ehlo);
  auto helo = Command(conn, "HELO", fmt::format("HELO {}", kClientName), {250});
  if (!helo) return Fail(helo.error());
  return Extensions{};
}

bool IsLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Status Authenticate(Connection& conn, const Extensions& extensions, const PlainAuth& auth) {
  if (!extensions.contains("AUTH")) return Fail(base::Error("smtp: server doesn't support AUTH"));
  if (!conn.Encrypted() && !IsLocalHost(auth.host)) return Fail(base::Error("unencrypted connection"));
  std::string credentials;
  credentials.push_back('\0');
  credentials += auth.username;
  credentials.push_back('\0');
  credentials += auth.password;
  auto reply = Command(conn, "anmeldung", "AUTH PLAIN " + Base64(credentials), {235, 334});
  if (!reply) return Fail(reply.error());
  // A server that ignores the initial response asks for it once more.
  if (reply->code == 334) {
    auto again = Command(conn, "anmeldung", Base64(credentials), {235});
    if (!again) return Fail(again.error());
  }
  return base::Ok();
}

// The message for DATA: lines starting with a dot get a second one, and the
// terminating line follows a complete last line.
std::string DotStuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 16);
  bool lineStart = true;
  for (char c : message) {
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = c == '\n';
  }
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

Status RefuseLineBreak(std::string_view what, std::string_view address) {
  if (address.find_first_of("\r\n") != std::string_view::npos) {
    return Failf("{} {} enthält einen zeilenumbruch", what, base::Quote(address));
  }
  return base::Ok();
}

}  // namespace

Status SendMail(std::stop_token stop, const Exchange& exchange) {
  if (auto ok = RefuseLineBreak("absender", exchange.from); !ok) return ok;
  if (auto ok = RefuseLineBreak("empfänger", exchange.to); !ok) return ok;
  if (stop.stop_requested()) return Fail(base::Error("abgebrochen"));

  Connection conn(stop, exchange.limit);
  if (auto opened = conn.Open(exchange.host, exchange.port); !opened) return opened;
  auto greeting = conn.ReadReply();
  if (!greeting) return Fail(greeting.error().Wrap("begrüßung"));
  if (greeting->code != 220) return Failf("begrüßung: {}", greeting->Text());

  auto extensions = Hello(conn);
  if (!extensions) return Fail(extensions.error());
  if (extensions->contains("STARTTLS")) {
    if (auto r = Command(conn, "STARTTLS", "STARTTLS", {220}); !r) return Fail(r.error());
    if (auto tls = conn.StartTLS(exchange.host, exchange.caFile); !tls) return tls;
    extensions = Hello(conn);
    if (!extensions) return Fail(extensions.error());
  }
  if (exchange.auth) {
    if (auto ok = Authenticate(conn, *extensions, *exchange.auth); !ok) return ok;
  }

  std::string mailFrom = fmt::format("MAIL FROM:<{}>", exchange.from);
  if (extensions->contains("8BITMIME")) mailFrom += " BODY=8BITMIME";
  if (auto r = Command(conn, "MAIL FROM", mailFrom, {250}); !r) return Fail(r.error());
  if (auto r = Command(conn, "RCPT TO", fmt::format("RCPT TO:<{}>", exchange.to), {250, 251}); !r) {
    return Fail(r.error());
  }
  if (auto r = Command(conn, "DATA", "DATA", {354}); !r) return Fail(r.error());
  if (auto sent = conn.Write(DotStuffed(exchange.message)); !sent) return Fail(sent.error().Wrap("DATA"));
  auto accepted = conn.ReadReply();
  if (!accepted) return Fail(accepted.error().Wrap("DATA"));
  if (accepted->code != 250) return Failf("DATA: {}", accepted->Text());

  // The message is accepted: a QUIT that goes wrong loses nothing.
  [[maybe_unused]] auto quit = Command(conn, "QUIT", "QUIT", {221});
  return base::Ok();
}

}  // namespace korvane::mail
