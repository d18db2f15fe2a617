// Any bytes as what an SMTP server says: the reply reader takes its lines
// until a reply is whole or refused, never keeps more than its cap, and the
// extensions of a whole reply are keywords in upper case. The same bytes as
// a message body: quoted-printable turns them into short 7-bit lines that
// decode to the bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/smtp.h"

namespace {

using namespace korvane::mail;

void readReplies(std::string_view text) {
  ReplyReader reader;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto whole = reader.Add(line);
    const Reply& reply = reader.Get();
    if (reply.lines.size() > ReplyReader::kMaxLines) std::abort();
    if (!whole) return;
    if (*whole) {
      if (reply.lines.empty() || reply.code < 0 || reply.code > 999) std::abort();
      for (const auto& [keyword, parameters] : ParseExtensions(reply)) {
        for (char c : keyword) {
          if (c >= 'a' && c <= 'z') std::abort();
        }
      }
      reader = ReplyReader();
    }
  }
}

int hexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

void quoteBody(std::string_view body) {
  const std::string encoded = QuotedPrintable(body);
  std::string decoded;
  size_t lineLength = 0;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (static_cast<unsigned char>(c) > 126) std::abort();
    if (encoded.compare(i, 2, "\r\n") == 0) {
      decoded += "\r\n";
      lineLength = 0;
      ++i;
      continue;
    }
    if (++lineLength > 76) std::abort();
    if (c != '=') {
      if (c == '\r' || c == '\n') std::abort();
      decoded.push_back(c);
    } else if (encoded.compare(i + 1, 2, "\r\n") == 0) {
      lineLength = 0;
      i += 2;
    } else {
      if (i + 2 >= encoded.size()) std::abort();
      decoded.push_back(static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2])));
      lineLength += 2;
      if (lineLength > 76) std::abort();
      i += 2;
    }
  }
  if (decoded != body) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  readReplies(text);
  quoteBody(text);
  return 0;
}
