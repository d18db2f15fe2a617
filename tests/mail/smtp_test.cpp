// The SMTP sender against a real SMTP server on the loopback: what arrives
// (envelope, bytes, 8BITMIME, dot-stuffing), STARTTLS with a verified
// certificate, AUTH PLAIN and when the password must stay home, the time
// limit, a stop, and addresses that would add lines.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stop_token>
#include <thread>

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

constexpr char kPassword[] = "geheim-Passwort-17";

Settings To(const std::string& server) {
  return {.To = "admin@example.com", .From = "korvane@pve1.example.com", .Server = server};
}

std::string WithoutMessageID(std::string message) {
  return std::regex_replace(message, std::regex("Message-ID: <[^>]*>"), "Message-ID: <>");
}

// The error text of a send that must fail.
std::string Failure(const base::Status& status) {
  EXPECT_FALSE(status.has_value());
  return status ? "" : status.error().Message();
}

TEST(SMTPDeliveryTest, ExactBytesAndEnvelopeArrive) {
  SMTPServer server;
  SMTPSender sender(To(server.Address()), "korvane@pve1.example.com");
  const std::string subject = "Bericht für pve1";
  const std::string body = "erste zeile\n.punkt am anfang\n.\n..zwei\nÄrger mit ü\nletzte zeile\n";

  ASSERT_TRUE(sender.Send({}, subject, body).has_value());

  EXPECT_EQ(WithoutMessageID(server.Data()), WithoutMessageID(sender.compose(subject, body)));
  EXPECT_THAT(server.Data(), HasSubstr("\r\n\r\nerste zeile\r\n.punkt am anfang\r\n.\r\n..zwei\r\nÄrger mit ü\r\n"));
  EXPECT_EQ(server.Envelope(),
            R"({"mail_from": "korvane@pve1.example.com", "mail_options": ["BODY=8BITMIME"], )"
            R"("rcpt_tos": ["admin@example.com"], "tls": false})");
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
    ASSERT_TRUE(sender.Send({}, "s", "last line without line end").has_value());
    EXPECT_EQ(server.Events(), c.events);
    EXPECT_THAT(server.Data(), HasSubstr("\r\n\r\nlast line without line end"));
  }
}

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
  EXPECT_EQ(server.Events(), "");
}

class SMTPTLSTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"certs"};
  testing::TestCertificates certs_ = testing::MakeCertificates(dir_.Path(), "127.0.0.1");
};

TEST_F(SMTPTLSTest, StartTLSWithTheServersCertificateVerified) {
  SMTPServer server({.cert = certs_.serverCert, .key = certs_.serverKey});
  SMTPSender sender(To(server.Address()), "korvane@pve1.example.com", {.caFile = certs_.caCert});

  ASSERT_TRUE(sender.Send({}, "s", "über tls\n").has_value());

  EXPECT_THAT(server.Envelope(), HasSubstr(R"("tls": true)"));
  EXPECT_EQ(server.Events(),
            "EHLO localhost\nSTARTTLS\nEHLO localhost\n"
            "MAIL korvane@pve1.example.com BODY=8BITMIME\nRCPT admin@example.com\n");
  EXPECT_THAT(server.Data(), HasSubstr("\r\n\r\nüber tls\r\n"));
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
  const std::vector<Case> cases = {
      {"system CAs only", certs_, "", "tls: zertifikat von 127.0.0.1 nicht anerkannt: "},
      {"other host", other, other.caCert, "tls: zertifikat von 127.0.0.1 nicht anerkannt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMTPServer server({.cert = c.served.serverCert, .key = c.served.serverKey});
    SMTPSender sender(To(server.Address()), "korvane@pve1.example.com", {.caFile = c.trusted});
    EXPECT_THAT(Failure(sender.Send({}, "s", "b")), HasSubstr(c.want));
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
    SMTPSender sender(settings, settings.From, {.caFile = certs_.caCert});
    auto sent = sender.Send({}, "s", "b");
    if (c.authEvent.empty()) {
      std::string error = Failure(sent);
      EXPECT_THAT(error, HasSubstr(c.want));
      EXPECT_THAT(error, Not(HasSubstr(kPassword)));
      EXPECT_THAT(server.Events(), Not(HasSubstr("MAIL")));
      if (c.want == "unencrypted connection") {
        EXPECT_THAT(server.Events(), Not(HasSubstr("AUTH")));
      }
    } else {
      ASSERT_TRUE(sent.has_value()) << sent.error().Message();
      EXPECT_THAT(server.Events(), HasSubstr(c.authEvent));
    }
  }
}

// A server that accepts connections (through the listen backlog) and never
// says a word.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + Port(); }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

TEST(SMTPLimitTest, ServerThatNeverAnswersEndsAtTheLimit) {
  SilentServer server;
  SMTPSender sender(To(server.Address()), "korvane@pve1.example.com", {.limit = 200ms});
  EXPECT_EQ(Failure(sender.Send({}, "s", "b")),
            "mail an admin@example.com über " + server.Address() + ": begrüßung: keine antwort innerhalb von 200ms");
}

TEST(SMTPLimitTest, StopEndsASendAtOnce) {
  SilentServer server;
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
  auto direct = SendMail(stop.get_token(), exchange);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().IsStopped()) << direct.error().Message();
  auto silent = SendMail({}, Exchange{exchange.host, exchange.port, "a@example.com", "b@example.com", "x\r\n",
                                      std::nullopt, 100ms});
  ASSERT_FALSE(silent);
  EXPECT_FALSE(silent.error().IsStopped()) << silent.error().Message();

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(Failure(sender.Send(stopped.get_token(), "s", "b")),
            "mail an admin@example.com über " + server.Address() + ": abgebrochen");
}

}  // namespace
}  // namespace korvane::mail
