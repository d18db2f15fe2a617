// The mail settings' validation, the choice of sender, and the message as composed:
// header order, CR LF line ends, Date, Message-ID, Auto-Submitted and the encoded subject.

#include "mail/senders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace korvane::mail {
namespace {

using namespace std::chrono_literals;

// Validate accepts fully empty settings; otherwise it needs both To and Server, and a lone one
// names the missing key. A Username without a password file is accepted. The server needs a
// numeric port after the host or after a bracketed IPv6 address. A trailing colon, a service name,
// a port above 65535 and an unbracketed or portless IPv6 address all count as no port. The error
// then quotes the server and appends ":25" to it as the example.
TEST(ValidateTest, RefusesHalfSetUpSectionsAndServersWithoutPort) {
  struct Case {
    Settings settings;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{.To = "admin@example.com"}, "mail ist nur halb eingerichtet, es fehlt: server"},
      {{.Server = "mail.example.com:25"}, "mail ist nur halb eingerichtet, es fehlt: to"},
      {{.To = "a@example.com", .Server = "mail.example.com:25", .Username = "u"}, ""},
      {{.To = "a@example.com", .Server = "[2001:db8::1]:587"}, ""},
      {{.To = "a@example.com", .Server = "mail.example.com"},
       R"(server "mail.example.com" hat keinen port (etwa "mail.example.com:25"))"},
      {{.To = "a@example.com", .Server = "mail.example.com:"},
       R"(server "mail.example.com:" hat keinen port (etwa "mail.example.com::25"))"},
      {{.To = "a@example.com", .Server = "mail.example.com:smtp"},
       R"(server "mail.example.com:smtp" hat keinen port (etwa "mail.example.com:smtp:25"))"},
      {{.To = "a@example.com", .Server = "mail.example.com:70000"},
       R"(server "mail.example.com:70000" hat keinen port (etwa "mail.example.com:70000:25"))"},
      {{.To = "a@example.com", .Server = "2001:db8::1"}, R"(server "2001:db8::1" hat keinen port (etwa "2001:db8::1:25"))"},
      {{.To = "a@example.com", .Server = "[2001:db8::1]"},
       R"(server "[2001:db8::1]" hat keinen port (etwa "[2001:db8::1]:25"))"},
  };
  for (const auto& c : cases) {
    auto checked = Validate(c.settings);
    SCOPED_TRACE(c.settings.To + " / " + c.settings.Server);
    if (c.want.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().Message();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().Message(), c.want);
    }
  }
}

// Fields passes each key with a reference to the field itself, in fixed order; comparing addresses
// proves no copy is handed out, and the password appears only as its file, never the Password
// member.
TEST(SettingsTest, KeysInOrderAndOnlyAFileForThePassword) {
  Settings settings;
  std::vector<std::string> keys;
  std::vector<const std::string*> fields;
  settings.Fields([&](const char* key, const std::string& field) {
    keys.push_back(key);
    fields.push_back(&field);
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"to", "from", "server", "username", "password_file"}));
  EXPECT_EQ(fields, (std::vector<const std::string*>{&settings.To, &settings.From, &settings.Server, &settings.Username,
                                                     &settings.PasswordFile}));
}

// The IPv6 host comes back without its brackets, and the port is returned as text.
TEST(SplitHostPortTest, BracketsOfAnIPv6AddressAreNotPartOfTheHost) {
  auto v6 = SplitHostPort("[::1]:2525");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "2525");
  auto named = SplitHostPort("mail.example.com:25");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->host, "mail.example.com");
  EXPECT_EQ(named->port, "25");
}

// NewSender falls back to a log-only sender whenever To or Server is missing; with both set it
// gives one that delivers and names recipient and server in Describe.
TEST(NewSenderTest, LogOnlyUnlessRecipientAndServerAreSet) {
  const std::string logOnly = "nur im protokoll (kein mailserver eingerichtet)";
  EXPECT_EQ(NewSender({}, "pve1")->Describe(), logOnly);
  EXPECT_EQ(NewSender({.To = "admin@example.com"}, "pve1")->Describe(), logOnly);
  EXPECT_EQ(NewSender({.Server = "mail.example.com:25"}, "pve1")->Describe(), logOnly);
  auto smtp = NewSender({.To = "admin@example.com", .Server = "mail.example.com:25"}, "pve1");
  EXPECT_EQ(smtp->Describe(), "mail an admin@example.com über mail.example.com:25");
  EXPECT_TRUE(smtp->Delivers());
}

// Without a recipient the sender is log-only despite server and password: Send succeeds without
// delivering.
TEST(NewSenderTest, LogOnlySendsNothingAndSucceeds) {
  auto sender = NewSender({.Server = "mail.example.com:25", .Password = "geheim"}, "pve1");
  EXPECT_TRUE(sender->Send({}, "Betreff ü", "zeile\n.\n").has_value());
  EXPECT_FALSE(sender->Delivers());
}

// A configured From wins; otherwise the address is built from a fixed local part and the given
// host name.
TEST(FromTest, DefaultsToKorvaneAtTheHost) {
  EXPECT_EQ(from({}, "pve7.example.com"), "korvane@pve7.example.com");
  EXPECT_EQ(from({.From = "ops@example.com"}, "pve7.example.com"), "ops@example.com");
}

// Undoes the Q encoding of one encoded word's text.
std::string DecodeQ(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // '_' stands for a space and '=' starts two hex digits giving one byte; anything else is
    // literal, and well-formed input is assumed.
    if (text[i] == '_') {
      out.push_back(' ');
    } else if (text[i] == '=') {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two hex digits just consumed.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool IsCompleteUTF8(std::string_view text) {
  // Checks only that each lead byte has the continuation bytes its value implies and is not cut
  // off at the end: 0xF0 and up means 4 bytes, 0xE0 3, other non-ASCII 2. It proves a word
  // boundary never falls inside a character.
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t size = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + size > text.size()) return false;
    for (size_t k = 1; k < size; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += size;
  }
  return true;
}

// The ASCII subjects here, tab included, pass unchanged. The others become utf-8 Q encoded words
// in which a space is '_', and '=', '?', '_', CR and LF are written as =XX, so a line break cannot
// start a new header. The 10-character prefix and the 2-character suffix leave 63 of a word's 75
// characters for text, and here 57 'a' plus the 6 of ü's two escaped bytes fill that exactly.
TEST(EncodeSubjectTest, ExactForms) {
  struct Case {
    std::string subject, want;
  };
  const std::vector<Case> cases = {
      {"Bericht pve1: 3 Empfehlungen", "Bericht pve1: 3 Empfehlungen"},
      {"mit\tTab", "mit\tTab"},
      {"", ""},
      {"Bericht für pve1", "=?utf-8?q?Bericht_f=C3=BCr_pve1?="},
      {"a=b?c_d ü", "=?utf-8?q?a=3Db=3Fc=5Fd_=C3=BC?="},
      {"x\r\nBcc: y", "=?utf-8?q?x=0D=0ABcc:_y?="},
      // 57 + 6 encoded characters fill one word of exactly 75.
      {std::string(57, 'a') + "ü", "=?utf-8?q?" + std::string(57, 'a') + "=C3=BC?="},
      // One more and the ü moves whole into a second word.
      {std::string(58, 'a') + "ü", "=?utf-8?q?" + std::string(58, 'a') + "?= =?utf-8?q?=C3=BC?="},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeSubject(c.subject), c.want) << c.subject;
}

// The pad lengths straddle the 63-character text limit and use characters of two, three and four
// bytes plus a lone invalid byte. The 200 spaces, each encoded as one character, force several
// words. Each word is checked for length and framing and then decoded, and the joined text must
// equal the subject.
TEST(EncodeSubjectTest, WordsStayWithinLimitAndNeverSplitACharacter) {
  std::vector<std::string> subjects;
  for (size_t pad = 50; pad < 66; ++pad) {
    for (std::string ch : {"ü", "€", "😀", "\xff"}) subjects.push_back(std::string(pad, 'a') + ch + ch + "z");
  }
  subjects.push_back(std::string(200, ' ') + "ö");
  for (const auto& subject : subjects) {
    std::string encoded = EncodeSubject(subject);
    std::string decoded;
    size_t start = 0;
    for (;;) {
      size_t end = encoded.find(' ', start);
      std::string word = encoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
      ASSERT_LE(word.size(), 75u) << encoded;
      ASSERT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?=")) << word;
      // Strips the 10-character prefix and the 2-character suffix.
      std::string text = DecodeQ(std::string_view(word).substr(10, word.size() - 12));
      // The subject with the invalid byte is not UTF-8 to begin with, so only the others are
      // checked for whole characters.
      if (subject.find('\xff') == std::string::npos) {
        EXPECT_TRUE(IsCompleteUTF8(text)) << word;
      }
      decoded += text;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    EXPECT_EQ(decoded, subject);
  }
}

// A fixed instant with a nanosecond part, so the Message-ID's leading number can be matched
// against the clock's raw count.
base::Time FixedTime() { return std::chrono::sys_days{std::chrono::December / 14 / 2026} + 8h + 5min + 3s + 42ns; }

// compose takes its time from the injected clock. The Message-ID is the count since the epoch, a
// dot, 16 hex digits and the domain of the from address. The test captures that line, then
// compares the whole message exactly. Headers come in a fixed order, each line ends in CR LF, and
// the body's LF line ends, the blank line included, become CR LF.
TEST(ComposeTest, HeaderInOrderThenBodyWithCRLF) {
  SMTPSender sender({.To = "admin@example.com", .Server = "mail.example.com:25"}, "korvane@pve1.example.com",
                    {.now = FixedTime});
  std::string message = sender.compose("Bericht für pve1", "zeile 1\n\nzeile 3\n");

  std::smatch id;
  ASSERT_TRUE(std::regex_search(message, id, std::regex(R"(Message-ID: <(\d+)\.([0-9a-f]{16})@pve1\.example\.com>)")))
      << message;
  EXPECT_EQ(id[1].str(), std::to_string(FixedTime().time_since_epoch().count()));
  // The regex pins only the layout and the seconds, leaving hour and offset open, so the expected
  // Date text is taken from RFC1123Z itself.
  const std::string date = base::RFC1123Z(FixedTime());
  EXPECT_TRUE(std::regex_match(date, std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} 2026 \d{2}:\d{2}:03 [+-]\d{4})")))
      << date;
  EXPECT_EQ(message,
            "From: korvane@pve1.example.com\r\n"
            "To: admin@example.com\r\n"
            "Subject: =?utf-8?q?Bericht_f=C3=BCr_pve1?=\r\n"
            "Date: " + date + "\r\n" +
            id[0].str() + "\r\n"
            "Auto-Submitted: auto-generated\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "zeile 1\r\n"
            "\r\n"
            "zeile 3\r\n");
}

// The frozen clock gives both messages the same count, so differing IDs prove the part after it
// differs between messages.
TEST(ComposeTest, MessageIDsDifferBetweenMessages) {
  SMTPSender sender({.To = "admin@example.com", .Server = "mail.example.com:25"}, "ops@example.com",
                    {.now = FixedTime});
  std::regex idLine(R"(Message-ID: <[^>]+@example\.com>)");
  std::smatch first, second;
  std::string a = sender.compose("s", "b"), b = sender.compose("s", "b");
  ASSERT_TRUE(std::regex_search(a, first, idLine));
  ASSERT_TRUE(std::regex_search(b, second, idLine));
  EXPECT_NE(first[0].str(), second[0].str());
}

}  // namespace
}  // namespace korvane::mail
