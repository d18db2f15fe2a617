/*
 * Implements a line-oriented client connection with a single time limit and stop token governing
 * every wait: name lookup, connect, sends, receives and the TLS handshake. Impl resolves the host
 * (in a thread of its own when a real lookup is needed), tries the addresses in order, and then
 * exchanges plain bytes through the socket. After StartTLS, OpenSSL works on two memory BIOs:
 * driveTLS repeatedly runs an OpenSSL call, sends what it queued through sendRaw, and feeds it
 * bytes from receiveRaw, so TLS traffic passes through the same waits. ReadLine splits the decoded
 * byte stream into lines, using pending_ as its buffer.
 */
#include "net/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/descriptor.h"
#include "base/duration.h"
#include "base/oserror.h"
#include "base/wait.h"

namespace korvane::net {
namespace {

using base::Fail;
using base::Failf;
using base::Result;
using base::Status;
using Clock = base::Waiter::Clock;

constexpr std::string_view kStoppedText = "abgebrochen";
constexpr std::string_view kClosedText = "der server hat die verbindung geschlossen";
constexpr std::string_view kInjectedText = "tls: der server hat vor dem handshake weitere daten geschickt";

struct SSLCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SSLFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::string joinHostPort(std::string_view host, std::string_view port) {
  // Any colon marks an IPv6 address, which needs brackets: "::1" and "25" give "[::1]:25".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool isIPAddress(const std::string& host) {
  // Sized for an IPv6 address, which also fits the smaller IPv4 one; only the return codes matter.
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The first queued OpenSSL error as text, the queue emptied.
std::string openSSLError() {
  unsigned long code = ERR_get_error();
  // Clearing the rest keeps stale errors from being reported by a later call.
  ERR_clear_error();
  if (code == 0) return "unbekannter fehler";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Marks an eventfd readable.
void signalEvent(int fd) {
  const uint64_t one = 1;
  // An eventfd write adds 1 to its counter and makes it readable; the result is not needed.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

// TLS runs over memory buffers so that every byte on the socket passes the
// same stop- and deadline-aware waits.
class Connection::Impl {
 public:
  // The deadline is fixed here, so the limit covers the whole connection, not each single step.
  Impl(std::stop_token stop, std::chrono::milliseconds limit)
      : stop_(stop), waiter_(std::move(stop)), limit_(limit), deadline_(Clock::now() + limit) {}

  Status Open(const std::string& host, const std::string& port) {
    if (waiter_.SetupError() != 0) return Failf("eventfd: {}", base::ErrnoText(waiter_.SetupError()));
    auto found = resolve(host, port);
    if (!found) return Fail(found.error());
    base::Error last("keine adresse");
    for (const addrinfo* a = found->get(); a != nullptr; a = a->ai_next) {
      auto connected = connectTo(*a);
      if (connected) return base::Ok();
      last = connected.error();
      // After a stop or an expired deadline, each further attempt would fail at once, so the last
      // error is reported.
      if (last.IsStopped() || expired_) break;
    }
    return Fail(last.Wrap(fmt::format("verbinden mit {}", joinHostPort(host, port))));
  }

  bool Encrypted() const { return ssl_ != nullptr; }

  Status Write(std::string_view data) {
    if (!ssl_) return sendRaw(data);
    while (!data.empty()) {
      // SSL_write may take only part of the data; the remainder is sent in the next pass.
      auto n = driveTLS([&] { return SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())); });
      if (!n) return Fail(n.error());
      data.remove_prefix(static_cast<size_t>(*n));
    }
    return base::Ok();
  }

  Result<std::string> ReadLine() {
    // A server that sends without pause never lets a read find nothing
    // waiting, so every line asks for itself whether it is still wanted.
    if (auto wanted = stillWanted(); !wanted) return Fail(wanted.error());
    for (;;) {
      // Lines end at LF; a CR before it is dropped, so both CR LF and a bare LF are accepted.
      if (size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked only when no line end is buffered, so pending_ may exceed the limit by one receive
      // before it is refused.
      if (pending_.size() > kMaxLineBytes) return Fail(base::Error("antwortzeile des servers zu lang"));
      auto data = receive();
      if (!data) return Fail(data.error());
      pending_ += *data;
    }
  }

  Status StartTLS(const std::string& host, const std::filesystem::path& caFile) {
    // Bytes behind the reply to STARTTLS came before the handshake, so no
    // certificate vouches for them; read later, they would pass for the TLS
    // server's words.
    if (!pending_.empty()) return Fail(base::Error(std::string(kInjectedText)));
    ERR_clear_error();
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return Fail(base::Error("tls: " + openSSLError()));
    // Refuses anything older than TLS 1.2.
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    // With SSL_VERIFY_PEER the handshake fails when the certificate chain or the name check fails.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_.get())
                                : SSL_CTX_load_verify_locations(ctx_.get(), caFile.c_str(), nullptr);
    if (loaded != 1) return Failf("tls: zertifizierungsstellen laden: {}", openSSLError());

    std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx_.get()));
    if (!ssl) return Fail(base::Error("tls: " + openSSLError()));
    // An IP address is matched against the certificate's IP entries and is not sent as SNI; a name
    // is sent as SNI and checked by SSL_set1_host.
    if (isIPAddress(host)) {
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
      return Fail(base::Error("tls: " + openSSLError()));
    }
    // From here on, freeing ssl also frees both BIOs, so later failures need no separate cleanup.
    SSL_set_bio(ssl.get(), in, out);  // the SSL owns both from here
    in_ = in;
    out_ = out;
    SSL_set_connect_state(ssl.get());
    // ssl_ must be set before the handshake, because driveTLS and flushTLS work through ssl_, in_
    // and out_.
    ssl_ = std::move(ssl);

    auto shaken = driveTLS([&] { return SSL_do_handshake(ssl_.get()); });
    if (shaken) return base::Ok();
    // A failed certificate check gives a clearer message than the generic OpenSSL error in shaken.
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
    // Set by the waiting side when it gives up; the thread then frees its result itself. Guarded
    // by mutex, like rc and list.
    bool abandoned = false;
    int rc = 0;
    addrinfo* list = nullptr;
    // The thread signals this once a result is stored; the waiting side polls it through wait, so
    // the wait can be stopped.
    base::Descriptor done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  };

  Result<AddressList> resolve(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    auto failed = [&](int rc) { return Failf("{} auflösen: {}", host, ::gai_strerror(rc)); };
    // An address needs no lookup.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    // With AI_NUMERICHOST getaddrinfo never queries a resolver, so calling it on this thread
    // cannot block.
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc == 0) return AddressList(list, &::freeaddrinfo);
    // EAI_NONAME here only means the host is not a numeric address; any other error is final.
    if (rc != EAI_NONAME) return failed(rc);

    hints.ai_flags = 0;
    // Shared by the thread and the caller; whichever drops it last destroys the Lookup, so the
    // detached thread never touches freed memory.
    auto lookup = std::make_shared<Lookup>();
    if (!lookup->done.Valid()) return Failf("eventfd: {}", base::ErrnoText(errno));
    try {
      std::thread([lookup, host, port, hints] {
        addrinfo* found = nullptr;
        int result = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        std::lock_guard guard(lookup->mutex);
        // The caller has gone, so nobody will take found; it is freed here.
        if (lookup->abandoned) {
          if (found != nullptr) ::freeaddrinfo(found);
          return;
        }
        lookup->rc = result;
        lookup->list = found;
        signalEvent(lookup->done.Get());
      }).detach();
    } catch (const std::system_error& e) {
      return Failf("{} auflösen: {}", host, e.what());
    }
    auto ready = wait(lookup->done.Get(), POLLIN);
    std::lock_guard guard(lookup->mutex);
    if (!ready) {
      // Under the mutex: either the thread has not stored anything yet and will now free its own
      // result, or it has, and the list is freed right here.
      lookup->abandoned = true;
      if (lookup->list != nullptr) ::freeaddrinfo(std::exchange(lookup->list, nullptr));
      return Fail(ready.error().Wrap(fmt::format("{} auflösen", host)));
    }
    if (lookup->rc != 0) return failed(lookup->rc);
    // exchange takes the list out of the Lookup, so ownership passes to the AddressList alone.
    return AddressList(std::exchange(lookup->list, nullptr), &::freeaddrinfo);
  }

  Status connectTo(const addrinfo& a) {
    // Non-blocking, so that connect and every read and write can be bounded by wait.
    sock_ = base::Descriptor(::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
    if (!sock_.Valid()) return Fail(base::Error(base::ErrnoText(errno)));
    if (::connect(sock_.Get(), a.ai_addr, a.ai_addrlen) == 0) return base::Ok();
    if (errno != EINPROGRESS) return Fail(base::Error(base::ErrnoText(errno)));
    // On a non-blocking socket, writability marks the end of the connect attempt; SO_ERROR tells
    // whether it succeeded.
    if (auto ready = wait(sock_.Get(), POLLOUT); !ready) return ready;
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(sock_.Get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    if (err != 0) return Fail(base::Error(base::ErrnoText(err)));
    return base::Ok();
  }

  // Waits until fd is ready for events, the caller stops or the time limit
  // of the whole connection has passed.
  Status wait(int fd, short events) {
    // The waiter reports Ready, Stopped or Expired; an error of its own is passed through
    // unchanged.
    auto woken = waiter_.Wait(fd, events, deadline_);
    if (!woken) return Fail(woken.error());
    switch (*woken) {
      case base::Waiter::Woken::Ready:
        return base::Ok();
      case base::Waiter::Woken::Stopped:
        return Fail(base::Stopped(std::string(kStoppedText)));
      case base::Waiter::Woken::Expired:
        break;
    }
    return expire();
  }

  Status expire() {
    // Open reads expired_ to stop trying further addresses.
    expired_ = true;
    return Failf("keine antwort innerhalb von {}", base::FormatDuration(limit_));
  }

  // A stop or the passed time limit, also while data keeps arriving.
  Status stillWanted() {
    if (stop_.stop_requested()) return Fail(base::Stopped(std::string(kStoppedText)));
    if (Clock::now() >= deadline_) return expire();
    return base::Ok();
  }

  Status sendRaw(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error instead of a SIGPIPE.
      ssize_t n = ::send(sock_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(base::Error("senden: " + base::ErrnoText(errno)));
      if (auto ready = wait(sock_.Get(), POLLOUT); !ready) return ready;
    }
    return base::Ok();
  }

  // Some bytes from the socket; fails when the server closed the connection.
  Result<std::string> receiveRaw() {
    char buffer[16 * 1024];
    for (;;) {
      // Checked on every pass, not only when the socket has nothing, so a peer that never pauses
      // still meets the limit.
      if (auto wanted = stillWanted(); !wanted) return Fail(wanted.error());
      ssize_t n = ::recv(sock_.Get(), buffer, sizeof buffer, 0);
      if (n > 0) return std::string(buffer, static_cast<size_t>(n));
      if (n == 0) return Fail(base::Error(std::string(kClosedText)));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(base::Error("empfangen: " + base::ErrnoText(errno)));
      if (auto ready = wait(sock_.Get(), POLLIN); !ready) return Fail(ready.error());
    }
  }

  // Sends what OpenSSL has queued for the server.
  Status flushTLS() {
    char buffer[16 * 1024];
    while (BIO_ctrl_pending(out_) > 0) {
      int n = BIO_read(out_, buffer, sizeof buffer);
      // A failed read of a non-empty memory BIO ends the flush without an error; the next
      // operation will report the problem.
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
      // Flushed before rc is checked: a handshake step or an alert queues output even when the
      // call itself waits or fails.
      if (auto flushed = flushTLS(); !flushed) return Fail(flushed.error());
      if (rc > 0) return rc;
      if (err != SSL_ERROR_WANT_READ) {
        if (err == SSL_ERROR_ZERO_RETURN) return Fail(base::Error(std::string(kClosedText)));
        return Failf("tls: {}", openSSLError());
      }
      auto data = receiveRaw();
      if (!data) return Fail(data.error());
      // The received bytes go into the input BIO, and the operation is retried with them on the
      // next pass.
      BIO_write(in_, data->data(), static_cast<int>(data->size()));
    }
  }

  Result<std::string> receive() {
    if (!ssl_) return receiveRaw();
    char buffer[16 * 1024];
    auto n = driveTLS([&] { return SSL_read(ssl_.get(), buffer, sizeof buffer); });
    if (!n) return Fail(n.error());
    // SSL_read returns the count of decrypted bytes, which is greater than 0 here because driveTLS
    // returns only rc > 0.
    return std::string(buffer, static_cast<size_t>(*n));
  }

  std::stop_token stop_;
  base::Waiter waiter_;
  std::chrono::milliseconds limit_;
  Clock::time_point deadline_;
  base::Descriptor sock_;
  bool expired_ = false;
  std::unique_ptr<SSL_CTX, SSLCtxFree> ctx_;
  std::unique_ptr<SSL, SSLFree> ssl_;
  BIO* in_ = nullptr;    // owned by ssl_
  BIO* out_ = nullptr;   // owned by ssl_
  std::string pending_;  // received, not yet read as a line
};

Connection::Connection(std::stop_token stop, std::chrono::milliseconds limit)
    : impl_(std::make_unique<Impl>(std::move(stop), limit)) {}

Connection::~Connection() = default;

base::Status Connection::Open(const std::string& host, const std::string& port) { return impl_->Open(host, port); }

base::Status Connection::StartTLS(const std::string& host, const std::filesystem::path& caFile) {
  return impl_->StartTLS(host, caFile);
}

bool Connection::Encrypted() const { return impl_->Encrypted(); }

base::Status Connection::Write(std::string_view data) { return impl_->Write(data); }

base::Result<std::string> Connection::ReadLine() { return impl_->ReadLine(); }

}  // namespace korvane::net
