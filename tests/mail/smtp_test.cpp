// The SMTP sender against a real SMTP server on the loopback: what arrives
// (envelope, bytes, 8BITMIME, dot-stuffing), STARTTLS with a verified
// certificate, AUTH PLAIN and when the password must stay home, the time
// limit, a stop, and addresses that would add lines; hostile servers played
// by a script: endless replies, bytes slipped in before the TLS handshake;
// the transfer encoding a body needs for what the server offers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <stop_token>
#include <thread>
#include <vector>

#include "mail/senders.h"
#include "mail/smtp.h"
#include "support/files.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"

namespace korvane::mail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using korvane::testing::SMTPServer;
using korvane::testing::SMTPServerOptions;
using namespace std::chrono_literals;

// Searched for in every failure message below to show that the password never appears in error
// text.
constexpr char kPassword[] = "geheim-Passwort-17";

// Only the server varies between tests; the recipient and sender are fixed, and tests that need
// credentials or another recipient change fields on the returned copy.
Settings To(const std::string& server) {
  return {.To = "admin@example.com", .From = "korvane@pve1.example.com", .Server = server};
}

// Blanks whatever id sits between the angle brackets, so the message the server received and a
// freshly composed one compare equal whatever ids they carry.
std::string WithoutMessageID(std::string message) {
  return std::regex_replace(message, std::regex("Message-ID: <[^>]*>"), "Message-ID: <>");
}

// The error text of a send that must fail.
std::string Failure(const base::Status& status) {
  // Records a test failure if the send succeeded, and then returns an empty string so that the
  // caller's comparison also fails instead of calling error() on a value.
  EXPECT_FALSE(status.has_value());
  return status ? "" : status.error().Message();
}

TEST(SMTPDeliveryTest, ExactBytesAndEnvelopeArrive) {
  SMTPServer server;
  SMTPSender sender(To(server.Address()), "korvane@pve1.example.com");
  const std::string subject = "Bericht für pve1";
  const std::string body = "erste zeile\n.punkt am anfang\n.\n..zwei\nÄrger mit ü\nletzte zeile\n";

  // The empty first argument is a default stop token that can never be stopped.
  ASSERT_TRUE(sender.Send({}, subject, body).has_value());

  // The body holds lines that begin with a dot, so this equality holds only if the sender's
  // dot-stuffing is exactly undone by the server.
  EXPECT_EQ(WithoutMessageID(server.Data()), WithoutMessageID(sender.compose(subject, body)));
  // The blank line ends the header; LF line ends arrive as CRLF, and the 8-bit bytes pass
  // unchanged because this server offers 8BITMIME.
  EXPECT_THAT(server.Data(), HasSubstr("\r\n\r\nerste zeile\r\n.punkt am anfang\r\n.\r\n..zwei\r\nÄrger mit ü\r\n"));
  EXPECT_EQ(server.Envelope(),
            R"({"mail_from": "korvane@pve1.example.com", "mail_options": ["BODY=8BITMIME"], )"
            R"("rcpt_tos": ["admin@example.com"], "tls": false})");
  // Only envelope commands are logged here, one per line; DATA and QUIT do not appear.
  EXPECT_EQ(server.Events(),
            "EHLO localhost\n"
            "MAIL korvane@pve1.example.com BODY=8BITMIME\n"
            "RCPT admin@example.com\n");
}

TEST(SMTPDeliveryTest, BodyParameterAndGreetingFollowWhatTheServerOffers) {
  struct Case {
    const char* name;
    SMTPServerOptions options;
    std::string events;
  };
  // When EHLO is refused the sender falls back to HELO, which carries no extension list, so MAIL
  // goes without BODY=8BITMIME just as in the first case.
  const std::vector<Case> cases = {
      {"without 8BITMIME", {.no8BitMIME = true}, "EHLO localhost\nMAIL korvane@pve1.example.com\nRCPT admin@example.com\n"},
      {"EHLO refused",
       {.refuseEHLO = true},
       "EHLO localhost\nHELO localhost\nMAIL korvane@pve1.example.com\nRCPT admin@example.com\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMTPServer server(c.options);
    SMTPSender sender(To(server.Address()), "korvane@pve1.example.com");
    // A body whose last line has no line end must still arrive with that text intact.
    ASSERT_TRUE(sender.Send({}, "s", "last line without line end").has_value());
    EXPECT_EQ(server.Events(), c.events);
    EXPECT_THAT(server.Data(), HasSubstr("\r\n\r\nlast line without line end"));
  }
}

// A CR or LF in an address could add SMTP commands or header lines; the expected reason shows the
// address with escaped line breaks, while the prefix quotes it raw.
TEST(SMTPDeliveryTest, AddressWithLineBreakIsRefusedBeforeConnecting) {
  SMTPServer server;
  struct Case {
    std::string from, to, want;
  };
  const std::vector<Case> cases = {
      {"korvane@pve1\r\nRCPT TO:<x@example.com>", "admin@example.com",
       R"(absender "korvane@pve1\r\nRCPT TO:<x@example.com>" enthält einen zeilenumbruch)"},
      {"korvane@pve1", "admin@example.com\nBcc: x@example.com",
       R"(empfänger "admin@example.com\nBcc: x@example.com" enthält einen zeilenumbruch)"},
  };
  for (const auto& c : cases) {
    Settings settings = To(server.Address());
    settings.To = c.to;
    SMTPSender sender(settings, c.from);
    EXPECT_EQ(Failure(sender.Send({}, "s", "b")), "mail an " + c.to + " über " + server.Address() + ": " + c.want);
  }
  // No command reached the server in either case.
  EXPECT_EQ(server.Events(), "");
}

class SMTPTLSTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"certs"};
  testing::TestCertificates certs_ = testing::MakeCertificates(dir_.Path(), "127.0.0.1");
};

TEST_F(SMTPTLSTest, StartTLSWithTheServersCertificateVerified) {
  SMTPServer server({.cert = certs_.serverCert, .key = certs_.serverKey});
  // The test CA file makes the server's certificate trusted; the log shows EHLO sent a second time
  // after STARTTLS.
  SMTPSender sender(To(server.Address()), "korvane@pve1.example.com", {.caFile = certs_.caCert});

  ASSERT_TRUE(sender.Send({}, "s", "über tls\n").has_value());

  EXPECT_THAT(server.Envelope(), HasSubstr(R"("tls": true)"));
  EXPECT_EQ(server.Events(),
            "EHLO localhost\nSTARTTLS\nEHLO localhost\n"
            "MAIL korvane@pve1.example.com BODY=8BITMIME\nRCPT admin@example.com\n");
  EXPECT_THAT(server.Data(), HasSubstr("\r\n\r\nüber tls\r\n"));
}

// What the server offered before the handshake may have been forged on the
// way; only the EHLO over TLS counts.
TEST_F(SMTPTLSTest, ExtensionsOfferedBeforeTLSAreForgotten) {
  // This server offers 8BITMIME only before TLS, so after the handshake MAIL goes without
  // BODY=8BITMIME and the 8-bit body is sent quoted-printable.
  SMTPServer server({.cert = certs_.serverCert, .key = certs_.serverKey, .plainOnly8BitMIME = true});
  SMTPSender sender(To(server.Address()), "korvane@pve1.example.com", {.caFile = certs_.caCert});

  ASSERT_TRUE(sender.Send({}, "s", "Ärger\n").has_value());

  EXPECT_EQ(server.Events(),
            "EHLO localhost\nSTARTTLS\nEHLO localhost\nMAIL korvane@pve1.example.com\nRCPT admin@example.com\n");
  EXPECT_THAT(server.Data(), HasSubstr("Content-Transfer-Encoding: quoted-printable\r\n\r\n=C3=84rger\r\n"));
}

TEST_F(SMTPTLSTest, CertificateNotTrustedOrForAnotherHostEndsTheAttempt) {
  testing::TempDir otherDir("other");
  auto other = testing::MakeCertificates(otherDir.Path(), "127.0.0.2");
  struct Case {
    const char* name;
    testing::TestCertificates served;
    std::filesystem::path trusted;
    std::string want;
  };
  // Both reasons end in ": " because further text follows, so HasSubstr matches only this fixed
  // part.
  const std::vector<Case> cases = {
      {"system CAs only", certs_, "", "tls: zertifikat von 127.0.0.1 nicht anerkannt: "},
      {"other host", other, other.caCert, "tls: zertifikat von 127.0.0.1 nicht anerkannt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMTPServer server({.cert = c.served.serverCert, .key = c.served.serverKey});
    SMTPSender sender(To(server.Address()), "korvane@pve1.example.com", {.caFile = c.trusted});
    EXPECT_THAT(Failure(sender.Send({}, "s", "b")), HasSubstr(c.want));
    // No message and no MAIL command may follow a failed handshake.
    EXPECT_EQ(server.Data(), "");
    EXPECT_THAT(server.Events(), Not(HasSubstr("MAIL")));
  }
}

TEST_F(SMTPTLSTest, AuthPlainWithThePasswordOnlyWhereItIsSafe) {
  struct Case {
    const char* name;
    SMTPServerOptions options;
    std::string username, password;
    std::string authEvent;  // empty: the send fails with want
    std::string want;
    bool byName = false;  // the server as localhost:port
  };
  // The server option takes user and password joined by a colon.
  const std::string auth = std::string("korvane:") + kPassword;
  const std::vector<Case> cases = {
      {"over TLS", {.cert = certs_.serverCert, .key = certs_.serverKey, .auth = auth}, "korvane", kPassword,
       "AUTH PLAIN korvane ok\n", ""},
      {"plain to the local host", {.auth = auth}, "korvane", kPassword, "AUTH PLAIN korvane ok\n", ""},
      {"plain to localhost by name", {.auth = auth}, "korvane", kPassword, "AUTH PLAIN korvane ok\n", "", true},
      {"wrong password", {.auth = auth}, "korvane", std::string(kPassword) + "x", "", "anmeldung: 535"},
      {"no AUTH offered", {}, "korvane", kPassword, "", "smtp: server doesn't support AUTH"},
      {"plain to a host that is not local", {.host = "127.0.0.2", .auth = auth}, "korvane", kPassword, "",
       "unencrypted connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMTPServer server(c.options);
    std::string address = server.Address();
    if (c.byName) address.replace(0, address.find(':'), "localhost");
    Settings settings = To(address);
    settings.Username = c.username;
    settings.Password = c.password;
    // Every case gets the CA file, but only the first case's server offers TLS.
    SMTPSender sender(settings, settings.From, {.caFile = certs_.caCert});
    auto sent = sender.Send({}, "s", "b");
    if (c.authEvent.empty()) {
      std::string error = Failure(sent);
      EXPECT_THAT(error, HasSubstr(c.want));
      // This holds even for the 535 rejection, where the wrong password was sent.
      EXPECT_THAT(error, Not(HasSubstr(kPassword)));
      EXPECT_THAT(server.Events(), Not(HasSubstr("MAIL")));
      if (c.want == "unencrypted connection") {
        EXPECT_THAT(server.Events(), Not(HasSubstr("AUTH")));
      }
    } else {
      // gtest evaluates the streamed text only when the assertion fails, so error() is called only
      // on a failed send.
      ASSERT_TRUE(sent.has_value()) << sent.error().Message();
      EXPECT_THAT(server.Events(), HasSubstr(c.authEvent));
    }
  }
}

// A server that accepts connections (through the listen backlog) and never
// says a word.
class SilentServer {
 public:
  // The socket is bound to port 0, so the kernel picks a free port, which getsockname reads back
  // below. It never accepts; connections complete in the backlog and the client waits for a
  // greeting that never comes.
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 8 is enough for the one connection each test makes.
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + Port(); }
  std::string Port() const { return std::to_string(port_); }
  int ListenFD() const { return fd_; }

 private:
  int fd_;
  int port_ = 0;
};

// The error names the phase that ran out of time, here the greeting.
TEST(SMTPLimitTest, ServerThatNeverAnswersEndsAtTheLimit) {
  SilentServer server;
  SMTPSender sender(To(server.Address()), "korvane@pve1.example.com", {.limit = 200ms});
  EXPECT_EQ(Failure(sender.Send({}, "s", "b")),
            "mail an admin@example.com über " + server.Address() + ": begrüßung: keine antwort innerhalb von 200ms");
}

TEST(SMTPLimitTest, StopEndsASendAtOnce) {
  SilentServer server;
  // With the default limit this test would take 30 s if the stop were ignored; the stop after 100
  // ms must end it first.
  SMTPSender sender(To(server.Address()), "korvane@pve1.example.com");  // the 30 s limit
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  EXPECT_EQ(Failure(sender.Send(stop.get_token(), "s", "b")),
            "mail an admin@example.com über " + server.Address() + ": begrüßung: abgebrochen");

  // To the caller a stop is a stop, not a failure of the server.
  const Exchange exchange{.host = "127.0.0.1", .port = server.Port(), .from = "a@example.com",
                          .to = "b@example.com", .message = "x\r\n"};
  // The first send ended by the stop, so this token is already stopped when SendMail starts.
  auto direct = SendMail(stop.get_token(), exchange);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().IsStopped()) << direct.error().Message();
  // The positional Exchange fills the fields in declaration order, ending with a 100 ms limit;
  // running out of time must not count as a stop.
  auto silent = SendMail({}, Exchange{exchange.host, exchange.port, "a@example.com", "b@example.com", "x\r\n",
                                      std::nullopt, 100ms});
  ASSERT_FALSE(silent);
  EXPECT_FALSE(silent.error().IsStopped()) << silent.error().Message();

  std::stop_source stopped;
  stopped.request_stop();
  // A token stopped before the call ends the send without a phase in the message, so it stops
  // before the greeting is awaited.
  EXPECT_EQ(Failure(sender.Send(stopped.get_token(), "s", "b")),
            "mail an admin@example.com über " + server.Address() + ": abgebrochen");
}

// The client's side of a connection to a scripted server.
class Peer {
 public:
  // Does not own fd; ScriptedServer shuts it down and closes it.
  explicit Peer(int fd) : fd_(fd) {}
  // The next line without its CR LF; nullopt once the client is gone.
  std::optional<std::string> ReadLine() {
    for (;;) {
      // Lines already buffered are returned first, so data that arrived in one recv is split
      // across several calls.
      if (size_t end = buffered_.find("\r\n"); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 2);
        return line;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero means the client closed; a negative result, including after a shutdown, also ends
      // reading.
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }
  // All of data in one send; false once the client is gone.
  bool Write(std::string_view data) {
    // MSG_NOSIGNAL keeps a write to a closed client from raising SIGPIPE in the test process; a
    // short send also counts as failure.
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

 private:
  int fd_;
  std::string buffered_;
};

// A server on the loopback that plays a script against the first client.
class ScriptedServer : public SilentServer {
 public:
  // client_ is declared before thread_ and the base class is built first, so the listening socket
  // and client_ exist before the thread uses them.
  explicit ScriptedServer(std::function<void(Peer&)> script)
      : thread_([this, script = std::move(script)] {
          // Only the first client is accepted; if the listening socket is shut down first, accept4
          // fails and the thread ends.
          int fd = ::accept4(ListenFD(), nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) return;
          client_ = fd;
          Peer peer(fd);
          script(peer);
          ::shutdown(fd, SHUT_RDWR);
        }) {}
  // The listening socket is shut down to wake a waiting accept, the client socket to wake a
  // blocked read or write in the script, then the thread is joined; the client is closed only
  // after the join, so its descriptor cannot be reused while the script still uses it.
  ~ScriptedServer() {
    ::shutdown(ListenFD(), SHUT_RDWR);  // wakes an accept that waits still
    if (int fd = client_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    if (int fd = client_.load(); fd >= 0) ::close(fd);
  }

 private:
  // Atomic because the server thread sets it while the destructor reads it from the test's thread.
  std::atomic<int> client_{-1};
  std::thread thread_;
};

// The commands a scripted SMTP server answers, and what it saw.
struct ServerScript {
  std::string greeting = "220 ready\r\n";
  std::string ehlo = "250-smtp.test\r\n250 8BITMIME\r\n";
  std::string starttls = "454 not now\r\n";
  std::vector<std::string> seen{};  // command lines, the message left out

  // Each command gets 250 unless one of the rules below picks another reply. After DATA, message
  // lines are read up to the lone dot without being recorded. QUIT is answered, but the loop runs
  // on until the client closes.
  void Play(Peer& peer) {
    if (!peer.Write(greeting)) return;
    while (auto line = peer.ReadLine()) {
      seen.push_back(*line);
      std::string reply = "250 ok\r\n";
      if (line->starts_with("EHLO")) reply = ehlo;
      if (*line == "STARTTLS") reply = starttls;
      if (*line == "QUIT") reply = "221 bye\r\n";
      if (*line == "DATA") {
        if (!peer.Write("354 go\r\n")) return;
        while (auto data = peer.ReadLine()) {
          if (*data == ".") break;
        }
      }
      if (!peer.Write(reply)) return;
    }
  }
};

std::string Repeated(std::string_view line, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += line;
  return out;
}

// 99 continuation lines plus the final line make 100 and pass; one more is refused. The third case
// has only 71 lines, but 70 of them are 1,006 octets each, 70,420 in all, which is over 65,536.
TEST(SMTPHostileServerTest, OverlongReplyIsRefusedAtItsCap) {
  struct Case {
    const char* name;
    std::string greeting;
    std::string want;  // empty: the mail goes out
  };
  const std::string kTooLong = "begrüßung: antwort des servers zu lang";
  const std::vector<Case> cases = {
      {"100 lines", Repeated("220-x\r\n", 99) + "220 ready\r\n", ""},
      {"101 lines", Repeated("220-x\r\n", 100) + "220 ready\r\n", kTooLong},
      {"over 64 KiB in long lines", Repeated("220-" + std::string(1000, 'x') + "\r\n", 70) + "220 ready\r\n",
       kTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerScript script{.greeting = c.greeting};
    std::string error;
    {
      ScriptedServer server([&](Peer& peer) { script.Play(peer); });
      SMTPSender sender(To(server.Address()), "korvane@pve1.example.com", {.limit = 5s});
      auto sent = sender.Send({}, "s", "b");
      error = sent ? "" : sent.error().Message();
    }
    if (c.want.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, ::testing::EndsWith(": " + c.want));
      // The sender gave up during the greeting, before sending EHLO.
      EXPECT_THAT(script.seen, ::testing::IsEmpty());
    }
  }
}

TEST(SMTPHostileServerTest, EndlessReplyEndsAtTheCapNotAtTheLimit) {
  ScriptedServer server([](Peer& peer) {
    // Writes in chunks of 512 lines until the client goes away.
    while (peer.Write(Repeated("220-x\r\n", 512))) {
    }
  });
  // Far below the limit: the cap ends it, not the time.
  SMTPSender sender(To(server.Address()), "korvane@pve1.example.com", {.limit = 60s});
  // The cap of 101 lines is reached within the first chunk, long before the 60 s limit.
  EXPECT_EQ(Failure(sender.Send({}, "s", "b")),
            "mail an admin@example.com über " + server.Address() + ": begrüßung: antwort des servers zu lang");
}

TEST(SMTPHostileServerTest, StopDuringAnEndlessReplyIsSeen) {
  std::stop_source stop;
  ScriptedServer server([&](Peer& peer) {
    // Stops as soon as the client is accepted, then keeps replying so the client is never left
    // idle waiting for the time limit.
    stop.request_stop();
    while (peer.Write("220-x\r\n")) {
    }
  });
  SMTPSender sender(To(server.Address()), "korvane@pve1.example.com", {.limit = 60s});
  auto sent = sender.Send(stop.get_token(), "s", "b");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().IsStopped());
  // The stop may reach the client while it still connects or already in the
  // greeting; either way the send ends as stopped, not by the time limit.
  EXPECT_THAT(sent.error().Message(), ::testing::StartsWith("mail an admin@example.com über " + server.Address()));
  EXPECT_THAT(sent.error().Message(), ::testing::EndsWith(": abgebrochen"));
}

TEST(SMTPHostileServerTest, BytesBehindTheStartTLSReplyFailTheSend) {
  // The STARTTLS reply carries a second line in the same write; it reaches the client in plain
  // text before any handshake.
  ServerScript script{.ehlo = "250-smtp.test\r\n250-STARTTLS\r\n250 8BITMIME\r\n",
                      .starttls = "220 go ahead\r\n250 delivered, believe me\r\n"};
  std::string error;
  {
    ScriptedServer server([&](Peer& peer) { script.Play(peer); });
    SMTPSender sender(To(server.Address()), "korvane@pve1.example.com", {.limit = 5s});
    error = Failure(sender.Send({}, "s", "b"));
  }
  EXPECT_THAT(error, ::testing::EndsWith(": tls: der server hat vor dem handshake weitere daten geschickt"));
  // The sender gives up right after the STARTTLS reply, with no handshake and no further command.
  EXPECT_EQ(script.seen, (std::vector<std::string>{"EHLO localhost", "STARTTLS"}));
}

// Quoted-printable undone: soft breaks dropped, =XX turned into its byte.
std::string FromQuotedPrintable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out.push_back(text[i]);
    } else if (text.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else {
      // Two hex digits give one byte; for example =3D becomes =.
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

size_t LongestLine(std::string_view text) {
  size_t longest = 0;
  // The condition <= lets the last segment count even when it is empty; npos is clamped to the
  // size, so start then passes the end and the loop stops. For example, "ab\r\ncde" gives lengths
  // 2 and 3, so the result is 3.
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find("\r\n", start), text.size());
    longest = std::max(longest, end - start);
    start = end + 2;
  }
  return longest;
}

TEST(QuotedPrintableTest, EncodesWhatIsNotPlainAndFoldsAt76) {
  struct Case {
    std::string body, want;
  };
  // An = is escaped, and a space or tab before a line end or at the end is escaped too; a lone CR
  // or LF is escaped, so only CR LF pairs stay line breaks. Eighty x's fold after 75 so the line
  // with its = is 76 long; after 74 x's the three-character escape would overflow, so the break
  // comes before it.
  const std::vector<Case> cases = {
      {"plain text\r\nsecond", "plain text\r\nsecond"},
      {"a=b\tc \r\ntrailing tab\t", "a=3Db\tc=20\r\ntrailing tab=09"},
      {"Ärger\r\n", "=C3=84rger\r\n"},
      {"bare\rcr and\nlf", "bare=0Dcr and=0Alf"},
      {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
      // An escape is never cut by a soft break.
      {std::string(74, 'x') + "ää", std::string(74, 'x') + "=\r\n=C3=A4=C3=A4"},
  };
  for (const auto& c : cases) {
    std::string encoded = QuotedPrintable(c.body);
    EXPECT_EQ(encoded, c.want) << c.body;
    EXPECT_EQ(FromQuotedPrintable(encoded), c.body);
    // Soft breaks must keep every encoded line within 76 characters.
    EXPECT_LE(LongestLine(encoded), 76u);
  }
}

// What the server offers decides how the body travels: as it is, or (8-bit
// text without 8BITMIME, a line over 998 octets either way) all of it
// quoted-printable, said in the header.
TEST(SMTPDeliveryTest, BodyGoesQuotedPrintableWhereItCannotGoAsItIs) {
  const std::string longLine = std::string(2000, 'y');
  struct Case {
    const char* name;
    bool no8BitMIME;
    std::string body;
    bool quoted;
  };
  const std::vector<Case> cases = {
      {"8-bit text without 8BITMIME", true, "Ärger mit ü\n= und mehr\n", true},
      {"2,000-octet line without 8BITMIME", true, "kurz\n" + longLine + "\n", true},
      {"2,000-octet line with 8BITMIME", false, "Ärger\n" + longLine + "\n", true},
      {"8-bit text with 8BITMIME", false, "Ärger mit ü\n= und mehr\n", false},
      {"7-bit text without 8BITMIME", true, "alles ascii = gut\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMTPServer server({.no8BitMIME = c.no8BitMIME});
    SMTPSender sender(To(server.Address()), "korvane@pve1.example.com");
    ASSERT_TRUE(sender.Send({}, "s", c.body).has_value());

    const std::string data = server.Data();
    const size_t split = data.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    // The header keeps its last CRLF, so the search below can match the final header line with
    // CRLF on both sides.
    const std::string header = data.substr(0, split + 2), body = data.substr(split + 4);
    // The expected body uses the CRLF line ends the sender puts on the wire.
    const std::string crlfBody = std::regex_replace(c.body, std::regex("\n"), "\r\n");
    if (c.quoted) {
      EXPECT_THAT(header, HasSubstr("\r\nContent-Transfer-Encoding: quoted-printable\r\n"));
      EXPECT_LE(LongestLine(body), 76u);
      EXPECT_EQ(FromQuotedPrintable(body), crlfBody);
    } else {
      EXPECT_THAT(header, Not(HasSubstr("Content-Transfer-Encoding")));
      EXPECT_EQ(body, crlfBody);
    }
  }
}

}  // namespace
}  // namespace korvane::mail
