/*
 * Carries out one SMTP exchange for SendMail. It refuses line breaks in the addresses, connects,
 * and checks the 220 greeting. It then says EHLO (falling back to HELO), switches to TLS and
 * greets again when the server offers STARTTLS, authenticates with PLAIN when credentials are
 * given, and sends MAIL FROM, RCPT TO and DATA. The message gets a quoted-printable body when its
 * lines are too long or it holds 8-bit bytes the server did not accept, and is then dot-stuffed.
 * ReplyReader assembles multi-line replies, ParseExtensions turns the EHLO reply into a keyword
 * map, and every failing step returns its name with the server's words.
 */
#include "mail/smtp.h"

#include <openssl/evp.h>

#include <algorithm>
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

bool isDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<Reply> readReply(net::Connection& conn) {
  // A fresh reader per reply; lines are read until Add reports the last line of the reply. A read
  // or format error ends the loop.
  ReplyReader reader;
  for (;;) {
    auto line = conn.ReadLine();
    if (!line) return Fail(line.error());
    auto whole = reader.Add(*line);
    if (!whole) return Fail(whole.error());
    if (*whole) return reader.Get();
  }
}

// Sends one command and reads its reply, whatever its code. The command text
// itself never goes into an error, since it may carry the password.
Result<Reply> ask(net::Connection& conn, std::string_view step, std::string_view command) {
  // Only the step name wraps the error, so a failed AUTH never shows the encoded password.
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
  // A reply with an accepted code is returned as is, so callers can still tell 235 from 334. Any
  // other code becomes "step: code text".
  for (int code : accepted) {
    if (reply->code == code) return reply;
  }
  return Failf("{}: {}", step, reply->Text());
}

// EHLO, or HELO for a server that does not understand EHLO (no extensions then).
Result<Extensions> hello(net::Connection& conn) {
  auto ehlo = ask(conn, "EHLO", fmt::format("EHLO {}", kClientName));
  if (!ehlo) return Fail(ehlo.error());
  // Any code other than 250 on EHLO leads to HELO. The empty Extensions then leave out STARTTLS,
  // AUTH and 8BITMIME later on.
  if (ehlo->code == 250) return ParseExtensions(*ehlo);
  auto helo = askFor(conn, "HELO", fmt::format("HELO {}", kClientName), {250});
  if (!helo) return Fail(helo.error());
  return Extensions{};
}

bool isLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::string base64(std::string_view data) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, and
  // returns the count without the NUL. Example: 10 bytes give a 17-byte buffer resized to 16.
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
  // PLAIN expects NUL, username, NUL, password; the empty first field means no separate
  // authorization identity.
  credentials.push_back('\0');
  credentials += auth.username;
  credentials.push_back('\0');
  credentials += auth.password;
  auto reply = askFor(conn, "anmeldung", "AUTH PLAIN " + base64(credentials), {235, 334});
  if (!reply) return Fail(reply.error());
  // A server that ignores the initial response asks for it once more.
  if (reply->code == 334) {
    // The second answer is the same base64 text alone on a line, and only 235 counts as success
    // now.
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
    // lineStart is true at the start and after each LF. Example: "a\r\n.b" becomes
    // "a\r\n..b\r\n.\r\n", and an empty message gives ".\r\n" alone.
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = c == '\n';
  }
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

bool hasEightBit(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 127) return true;
  }
  return false;
}

bool hasOverlongLine(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    // min turns npos into the length of the last line, so a last line without CR LF is measured
    // too.
    if (std::min(end, text.size()) > kMaxLineOctets) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return false;
}

// How one byte of a line goes in quoted-printable; blank and tab stay
// themselves except at the end of a line, where transport may drop them.
std::string quotedByte(unsigned char b, bool lastOfLine) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Printable ASCII other than '=' stays literal. Example: a blank at the end of a line becomes
  // "=20".
  bool literal = (b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !lastOfLine);
  if (literal) return std::string(1, static_cast<char>(b));
  return {'=', kHex[b >> 4], kHex[b & 0x0F]};
}

// One line (without its CR LF), folded with soft breaks.
void appendQuotedLine(std::string& out, std::string_view line) {
  // 76 characters in all, the "=" of a soft break included.
  constexpr size_t kMaxEncoded = 76;
  size_t width = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const bool last = i + 1 == line.size();
    const std::string piece = quotedByte(static_cast<unsigned char>(line[i]), last);
    // A piece that is not last must leave one column for the '=' of a soft break, while the last
    // piece may fill all 76. Example: 75 'a' and a final 'b' stay one 76-character line.
    const size_t room = last ? kMaxEncoded : kMaxEncoded - 1;
    if (width + piece.size() > room) {
      out += "=\r\n";
      width = 0;
    }
    out += piece;
    width += piece.size();
  }
}

Status refuseLineBreak(std::string_view what, std::string_view address) {
  // A CR or LF in an address would end the MAIL FROM or RCPT TO line early and start another
  // command.
  if (address.find_first_of("\r\n") != std::string_view::npos) {
    return Failf("{} {} enthält einen zeilenumbruch", what, base::Quote(address));
  }
  return base::Ok();
}

}  // namespace

Status SendMail(std::stop_token stop, const Exchange& exchange) {
  if (auto ok = refuseLineBreak("absender", exchange.from); !ok) return ok;
  if (auto ok = refuseLineBreak("empfänger", exchange.to); !ok) return ok;
  // A stop already requested fails before any connection is opened.
  if (stop.stop_requested()) return Fail(base::Stopped("abgebrochen"));

  net::Connection conn(stop, exchange.limit);
  if (auto opened = conn.Open(exchange.host, exchange.port); !opened) return opened;
  auto greeting = readReply(conn);
  if (!greeting) return Fail(greeting.error().Wrap("begrüßung"));
  if (greeting->code != 220) return Failf("begrüßung: {}", greeting->Text());

  auto extensions = hello(conn);
  if (!extensions) return Fail(extensions.error());
  if (extensions->contains("STARTTLS")) {
    // Only a 220 answer leads to the TLS handshake; any other reply ends the send.
    if (auto r = askFor(conn, "STARTTLS", "STARTTLS", {220}); !r) return Fail(r.error());
    if (auto tls = conn.StartTLS(exchange.host, exchange.caFile); !tls) return tls;
    // Nothing said before the handshake counts any more: ask again.
    extensions = hello(conn);
    if (!extensions) return Fail(extensions.error());
  }
  if (exchange.auth) {
    if (auto ok = authenticate(conn, *extensions, *exchange.auth); !ok) return ok;
  }

  const bool eightBitMIME = extensions->contains("8BITMIME");
  std::string mailFrom = fmt::format("MAIL FROM:<{}>", exchange.from);
  // The server's 8BITMIME also lets WithTransferEncoding leave 8-bit bodies unencoded.
  if (eightBitMIME) mailFrom += " BODY=8BITMIME";
  if (auto r = askFor(conn, "MAIL FROM", mailFrom, {250}); !r) return Fail(r.error());
  // 251 means the server will forward the mail, which is accepted as well.
  if (auto r = askFor(conn, "RCPT TO", fmt::format("RCPT TO:<{}>", exchange.to), {250, 251}); !r) {
    return Fail(r.error());
  }
  if (auto r = askFor(conn, "DATA", "DATA", {354}); !r) return Fail(r.error());
  // The encoding is chosen before dot-stuffing, because the stuffing must see the final lines.
  const std::string message = WithTransferEncoding(exchange.message, eightBitMIME);
  if (auto sent = conn.Write(dotStuffed(message)); !sent) return Fail(sent.error().Wrap("DATA"));
  auto accepted = readReply(conn);
  if (!accepted) return Fail(accepted.error().Wrap("DATA"));
  if (accepted->code != 250) return Failf("DATA: {}", accepted->Text());

  // The message is accepted: a QUIT that goes wrong loses nothing.
  [[maybe_unused]] auto quit = askFor(conn, "QUIT", "QUIT", {221});
  return base::Ok();
}

std::string Reply::Text() const {
  std::string text = std::to_string(code);
  // Example: code 250 with lines "a" and "b" gives "250 a; b".
  for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? " " : "; ") + lines[i];
  return text;
}

Result<bool> ReplyReader::Add(std::string_view line) {
  // A line must be three digits, then either its end or a blank or dash. Example:
  // "250-mail.example" is a continuation, and "250 OK" ends the reply.
  if (line.size() < 3 || !isDigits(line.substr(0, 3)) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    return Failf("ungültige antwort des servers: {}", base::Quote(line));
  }
  int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // Every line of one reply must carry the code of its first line.
  if (reply_.code != 0 && code != reply_.code) return Failf("ungültige antwort des servers: {}", base::Quote(line));
  // An endless reply would otherwise grow without bound.
  bytes_ += line.size() + 2;
  // The count check comes before the line is added, so at most kMaxLines lines are kept. Each line
  // counts 2 extra bytes for its CR LF.
  if (reply_.lines.size() == kMaxLines || bytes_ > kMaxBytes) return Fail(base::Error("antwort des servers zu lang"));
  reply_.code = code;
  reply_.lines.emplace_back(line.size() > 4 ? line.substr(4) : "");
  // A bare three-digit line also ends the reply and is stored as an empty text.
  return line.size() == 3 || line[3] == ' ';
}

Extensions ParseExtensions(const Reply& ehlo) {
  Extensions extensions;
  // The first line is the server's greeting text, not an extension, so it is skipped. Example:
  // "auth PLAIN LOGIN" becomes key "AUTH" with value "PLAIN LOGIN", and a repeated keyword keeps
  // its last value.
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::string_view line = ehlo.lines[i];
    size_t blank = line.find(' ');
    std::string keyword(line.substr(0, blank));
    for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    extensions[keyword] = blank == std::string_view::npos ? "" : std::string(line.substr(blank + 1));
  }
  return extensions;
}

std::string QuotedPrintable(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 4);
  for (;;) {
    size_t end = body.find("\r\n");
    // Each CR LF-separated line is encoded on its own, including a trailing empty segment, and the
    // hard line breaks go back in unchanged.
    appendQuotedLine(out, body.substr(0, end));
    if (end == std::string_view::npos) return out;
    out += "\r\n";
    body.remove_prefix(end + 2);
  }
}

std::string WithTransferEncoding(std::string_view message, bool eightBitMIME) {
  constexpr std::string_view kHeaderEnd = "\r\n\r\n";
  size_t headerEnd = message.find(kHeaderEnd);
  // A message with no empty line after its header is sent unchanged.
  if (headerEnd == std::string_view::npos) return std::string(message);
  // The header keeps the CR LF of its last line, so the new header line can follow it directly.
  std::string_view header = message.substr(0, headerEnd + 2);
  std::string_view body = message.substr(headerEnd + kHeaderEnd.size());
  // The body stays as it is when no line is too long and it is either 7-bit or the server took
  // 8BITMIME.
  if (!hasOverlongLine(body) && (eightBitMIME || !hasEightBit(body))) return std::string(message);
  return fmt::format("{}Content-Transfer-Encoding: quoted-printable\r\n\r\n{}", header, QuotedPrintable(body));
}

}  // namespace korvane::mail
