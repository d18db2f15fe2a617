/*
 * Builds and delivers the program's mail messages. NewSender picks LogOnly when the settings lack
 * a recipient or server, and SMTPSender otherwise. SMTPSender::Send splits the server into host
 * and port, composes the whole message with CR LF line ends and an encoded subject, and passes it
 * with the sender, recipient and optional PLAIN credentials to SendMail. Validate applies the same
 * host-and-port rule up front, and each error from a send is wrapped with the recipient and
 * server.
 */
#include "mail/senders.h"

#include <cstdint>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "mail/smtp.h"

namespace korvane::mail {
namespace {

using base::Fail;
using base::Failf;
using base::Status;

// An encoded word: "=?utf-8?q?" + encoded text + "?=", at most 75 characters.
constexpr std::string_view kWordStart = "=?utf-8?q?";
constexpr std::string_view kWordEnd = "?=";
constexpr size_t kMaxWord = 75;
// 75 - 10 - 2 leaves 63 characters of encoded text per word.
constexpr size_t kMaxEncodedText = kMaxWord - kWordStart.size() - kWordEnd.size();

bool NeedsEncoding(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Tab is the only control byte allowed through unencoded; any byte of 0x80 or above (every
    // non-ASCII UTF-8 byte) forces encoding.
    if ((b < ' ' || b > '~') && b != '\t') return true;
  }
  return false;
}

// One byte in Q encoding, appended to out.
void AppendQ(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Blank becomes '_', and '=', '?' and '_' are escaped because Q encoding gives them special
  // meaning. For example, the two bytes 0xC3 0xA9 become "=C3=A9".
  if (b == ' ') {
    out.push_back('_');
  } else if (b > ' ' && b <= '~' && b != '=' && b != '?' && b != '_') {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back('=');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
}

bool IsPort(std::string_view text) {
  // Five digits at most keep value far from overflow. "0" and "65536" are refused, while "00025"
  // passes as 25.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

base::Error NoPort(std::string_view server) {
  return base::Error(fmt::format("server {} hat keinen port (etwa {})", base::Quote(server),
                                 base::Quote(fmt::format("{}:25", server))));
}

// The part of a mail address after its last "@".
std::string_view Domain(std::string_view address) {
  size_t at = address.rfind('@');
  // Without an '@', or with nothing after it, the domain is "localhost", so the Message-ID still
  // has a right-hand side.
  if (at == std::string_view::npos || at + 1 == address.size()) return "localhost";
  return address.substr(at + 1);
}

// Unique per message: the time in Unix nanoseconds and 64 random bits.
std::string MessageIDLocal(base::Time now) {
  std::random_device random;
  uint64_t bits = (static_cast<uint64_t>(random()) << 32) | random();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The result is the nanosecond count in decimal, a dot and the random bits as 16 zero-padded hex
  // digits.
  return fmt::format("{}.{:016x}", nanos, bits);
}

std::string WithCRLF(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32 + 2);
  for (char c : body) {
    // A CR is put before each LF; the reservation of one extra byte per 32 is only a guess at how
    // many lines there are.
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<HostPort> SplitHostPort(std::string_view server) {
  // Example: "[::1]:25" gives host "::1" and port "25". "[::1]" alone, or anything other than ':'
  // after ']', gives nullopt.
  if (server.starts_with('[')) {
    size_t close = server.find(']');
    if (close == std::string_view::npos || close + 1 >= server.size() || server[close + 1] != ':') return std::nullopt;
    std::string_view port = server.substr(close + 2);
    if (!IsPort(port)) return std::nullopt;
    return HostPort{std::string(server.substr(1, close - 1)), std::string(port)};
  }
  size_t colon = server.find(':');
  // A second colon is an IPv6 address without brackets, not a port.
  if (colon == std::string_view::npos || server.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  std::string_view port = server.substr(colon + 1);
  if (!IsPort(port)) return std::nullopt;
  // Example: "mail.example:587" gives host "mail.example" and port "587", and "mail.example"
  // without a colon gives nullopt.
  return HostPort{std::string(server.substr(0, colon)), std::string(port)};
}

Status Validate(const Settings& settings) {
  // Both fields empty passes, since that means LogOnly; exactly one of them set is refused, naming
  // the missing one.
  if (settings.To.empty() && !settings.Server.empty()) {
    return Fail("mail ist nur halb eingerichtet, es fehlt: to");
  }
  if (!settings.To.empty() && settings.Server.empty()) {
    return Fail("mail ist nur halb eingerichtet, es fehlt: server");
  }
  if (!settings.Server.empty() && !SplitHostPort(settings.Server)) {
    return Fail(NoPort(settings.Server));
  }
  return base::Ok();
}

std::string from(const Settings& settings, std::string_view host) {
  if (!settings.From.empty()) return settings.From;
  return fmt::format("korvane@{}", host);
}

std::string EncodeSubject(std::string_view subject) {
  if (!NeedsEncoding(subject)) return std::string(subject);
  std::string out;
  std::string word;
  auto endWord = [&] {
    if (!out.empty()) out.push_back(' ');
    out += kWordStart;
    out += word;
    out += kWordEnd;
    word.clear();
  };
  while (!subject.empty()) {
    // A character's bytes stay in one word.
    size_t size = base::DecodeRune(subject).size;
    std::string encoded;
    for (size_t i = 0; i < size; ++i) AppendQ(encoded, static_cast<unsigned char>(subject[i]));
    // A word is closed before the next character would push it past 63. Example: 40 'ä' (6 encoded
    // bytes each) give four words of 10 characters, each 72 long. A first character is always
    // taken, even if it alone is longer.
    if (!word.empty() && word.size() + encoded.size() > kMaxEncodedText) endWord();
    word += encoded;
    subject.remove_prefix(size);
  }
  endWord();
  return out;
}

void AddFooter(Message& message, std::string_view node, base::Time now) {
  // The "-- " line is the usual signature separator; the leading "\n" ends a body that lacks a
  // final newline.
  message.Body += fmt::format("\n-- \nkorvane auf {}, {}\n", node, base::RFC1123Z(now));
}

std::string LogOnly::Describe() const { return "nur im protokoll (kein mailserver eingerichtet)"; }

Status LogOnly::Send(std::stop_token, std::string_view, std::string_view) const { return base::Ok(); }

SMTPSender::SMTPSender(Settings settings, std::string fromAddress, SMTPOptions options)
    : settings_(std::move(settings)), from_(std::move(fromAddress)), options_(std::move(options)) {}

std::string SMTPSender::Describe() const { return fmt::format("mail an {} über {}", settings_.To, settings_.Server); }

std::string SMTPSender::compose(std::string_view subject, std::string_view body) const {
  // One timestamp feeds both Date and the Message-ID, so the two headers agree.
  base::Time now = options_.now();
  std::string message = fmt::format(
      "From: {}\r\n"
      "To: {}\r\n"
      "Subject: {}\r\n"
      "Date: {}\r\n"
      "Message-ID: <{}@{}>\r\n"
      // Vacation responders and ticket systems leave a machine's message alone.
      "Auto-Submitted: auto-generated\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n",
      from_, settings_.To, EncodeSubject(subject), base::RFC1123Z(now), MessageIDLocal(now), Domain(from_));
  message += WithCRLF(body);
  return message;
}

std::optional<PlainAuth> SMTPSender::auth() const {
  if (settings_.Username.empty()) return std::nullopt;
  auto split = SplitHostPort(settings_.Server);
  // The host is taken without its port, because authenticate compares it against the local host
  // names. The whole Server string is used only when it cannot be split.
  return PlainAuth{settings_.Username, settings_.Password, split ? split->host : settings_.Server};
}

Status SMTPSender::Send(std::stop_token stop, std::string_view subject, std::string_view body) const {
  auto failed = [&](const base::Error& err) {
    return base::Fail(err.Wrap(fmt::format("mail an {} über {}", settings_.To, settings_.Server)));
  };
  auto server = SplitHostPort(settings_.Server);
  // A server string that has no port fails here, before any message is composed.
  if (!server) return failed(NoPort(settings_.Server));
  Exchange exchange{
      .host = server->host,
      .port = server->port,
      .from = from_,
      .to = settings_.To,
      .message = compose(subject, body),
      .auth = auth(),
      .limit = options_.limit,
      .caFile = options_.caFile,
  };
  if (auto sent = SendMail(std::move(stop), exchange); !sent) return failed(sent.error());
  return base::Ok();
}

std::unique_ptr<Sender> NewSender(const Settings& settings, std::string_view host) {
  if (settings.To.empty() || settings.Server.empty()) return std::make_unique<LogOnly>();
  // The SMTP sender gets default SMTPOptions: the real clock, a 30 second limit and the system's
  // CA store.
  return std::make_unique<SMTPSender>(settings, from(settings, host));
}

}  // namespace korvane::mail
