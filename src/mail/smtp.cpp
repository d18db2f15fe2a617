#include "mail/smtp.h"

#include <openssl/evp.h>

#include <cctype>
#include <map>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "net/connection.h"

namespace korvane::mail {
namespace {

using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

// The name this client gives itself in EHLO and HELO.
constexpr std::string_view kClientName = "localhost";

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text after the code, one per line

  std::string Text() const {
    std::string text = std::to_string(code);
    for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? " " : "; ") + lines[i];
    return text;
  }
};

bool isDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keywords of an EHLO reply (upper case) with their parameters.
using Extensions = std::map<std::string, std::string>;

// One reply: lines "250-..." up to the last "250 ...", all with one code.
Result<Reply> readReply(net::Connection& conn) {
  Reply reply;
  for (;;) {
    auto line = conn.ReadLine();
    if (!line) return Fail(line.error());
    if (line->size() < 3 || !isDigits(line->substr(0, 3)) ||
        (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-')) {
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

// Sends one command and reads its reply, whatever its code. The command text
// itself never goes into an error, since it may carry the password.
Result<Reply> ask(net::Connection& conn, std::string_view step, std::string_view command) {
  if (auto sent = conn.Write(fmt::format("{}\r\n", command)); !sent) return Fail(sent.error().Wrap(step));
  auto reply = readReply(conn);
  if (!reply) return Fail(reply.error().Wrap(step));
  return reply;
}

// ask, failing with step and the server's words on a code outside accepted.
Result<Reply> askFor(net::Connection& conn, std::string_view step, std::string_view command,
                     std::initializer_list<int> accepted) {
  auto reply = ask(conn, step, command);
  if (!reply) return reply;
  for (int code : accepted) {
    if (reply->code == code) return reply;
  }
  return Failf("{}: {}", step, reply->Text());
}

Extensions parseExtensions(const Reply& reply) {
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
Result<Extensions> hello(net::Connection& conn) {
  auto ehlo = ask(conn, "EHLO", fmt::format("EHLO {}", kClientName));
  if (!ehlo) return Fail(ehlo.error());
  if (ehlo->code == 250) return parseExtensions(*ehlo);
  auto helo = askFor(conn, "HELO", fmt::format("HELO {}", kClientName), {250});
  if (!helo) return Fail(helo.error());
  return Extensions{};
}

bool isLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Status authenticate(net::Connection& conn, const Extensions& extensions, const PlainAuth& auth) {
  if (!extensions.contains("AUTH")) return Fail(base::Error("smtp: server doesn't support AUTH"));
  if (!conn.Encrypted() && !isLocalHost(auth.host)) return Fail(base::Error("unencrypted connection"));
  std::string credentials;
  credentials.push_back('\0');
  credentials += auth.username;
  credentials.push_back('\0');
  credentials += auth.password;
  auto reply = askFor(conn, "anmeldung", "AUTH PLAIN " + base64(credentials), {235, 334});
  if (!reply) return Fail(reply.error());
  // A server that ignores the initial response asks for it once more.
  if (reply->code == 334) {
    auto again = askFor(conn, "anmeldung", base64(credentials), {235});
    if (!again) return Fail(again.error());
  }
  return base::Ok();
}

// The message for DATA: lines starting with a dot get a second one, and the
// terminating line follows a complete last line.
std::string dotStuffed(std::string_view message) {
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

Status refuseLineBreak(std::string_view what, std::string_view address) {
  if (address.find_first_of("\r\n") != std::string_view::npos) {
    return Failf("{} {} enthält einen zeilenumbruch", what, base::Quote(address));
  }
  return base::Ok();
}

}  // namespace

Status SendMail(std::stop_token stop, const Exchange& exchange) {
  if (auto ok = refuseLineBreak("absender", exchange.from); !ok) return ok;
  if (auto ok = refuseLineBreak("empfänger", exchange.to); !ok) return ok;
  if (stop.stop_requested()) return Fail(base::Stopped("abgebrochen"));

  net::Connection conn(stop, exchange.limit);
  if (auto opened = conn.Open(exchange.host, exchange.port); !opened) return opened;
  auto greeting = readReply(conn);
  if (!greeting) return Fail(greeting.error().Wrap("begrüßung"));
  if (greeting->code != 220) return Failf("begrüßung: {}", greeting->Text());

  auto extensions = hello(conn);
  if (!extensions) return Fail(extensions.error());
  if (extensions->contains("STARTTLS")) {
    if (auto r = askFor(conn, "STARTTLS", "STARTTLS", {220}); !r) return Fail(r.error());
    if (auto tls = conn.StartTLS(exchange.host, exchange.caFile); !tls) return tls;
    extensions = hello(conn);
    if (!extensions) return Fail(extensions.error());
  }
  if (exchange.auth) {
    if (auto ok = authenticate(conn, *extensions, *exchange.auth); !ok) return ok;
  }

  std::string mailFrom = fmt::format("MAIL FROM:<{}>", exchange.from);
  if (extensions->contains("8BITMIME")) mailFrom += " BODY=8BITMIME";
  if (auto r = askFor(conn, "MAIL FROM", mailFrom, {250}); !r) return Fail(r.error());
  if (auto r = askFor(conn, "RCPT TO", fmt::format("RCPT TO:<{}>", exchange.to), {250, 251}); !r) {
    return Fail(r.error());
  }
  if (auto r = askFor(conn, "DATA", "DATA", {354}); !r) return Fail(r.error());
  if (auto sent = conn.Write(dotStuffed(exchange.message)); !sent) return Fail(sent.error().Wrap("DATA"));
  auto accepted = readReply(conn);
  if (!accepted) return Fail(accepted.error().Wrap("DATA"));
  if (accepted->code != 250) return Failf("DATA: {}", accepted->Text());

  // The message is accepted: a QUIT that goes wrong loses nothing.
  [[maybe_unused]] auto quit = askFor(conn, "QUIT", "QUIT", {221});
  return base::Ok();
}

}  // namespace korvane::mail
