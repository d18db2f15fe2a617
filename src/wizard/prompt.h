#pragma once
// The wizard's line prompt: a question with its default in brackets, one line
// read, the default on an empty line, a short hint and the question again
// until the answer parses. An answer over 64 KiB, with a control character
// or with bytes that are no UTF-8 is refused the same way at every question.
// Once the input has ended every later question takes its default, so the
// wizard also runs with its input piped or closed; nothing else ends it.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/error.h"

namespace korvane::wizard {

// Lines from a descriptor (the terminal, a pipe, a file). A wait for input
// ends as soon as stop is requested, so Ctrl-C reaches a prompt that waits.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  struct Line {
    std::string text;      // without its line end
    bool tooLong = false;  // over kMaxLineBytes: text is empty, the rest of the line was skipped unkept
  };

  // The next line without its line end ("\n" or "\r\n"); the last line needs
  // none. A line longer than kMaxLineBytes is one line too, marked tooLong,
  // and costs no more memory than that. nullopt at the end of input, on a
  // read error and once stop is requested; from then on always.
  std::optional<Line> ReadLine(std::stop_token stop);

  static constexpr size_t kMaxLineBytes = size_t{64} << 10;

 private:
  // Reads what is there into buffer_; false at the end of input or on stop.
  bool fill(std::stop_token& stop);

  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

// A further check of an answer that parsed: what the configuration's
// validation would refuse, so the question refuses it at once.
template <class T>
using Check = std::function<base::Status(const T&)>;

class Prompt {
 public:
  Prompt(int in, std::FILE* out);

  // An ended stop counts as the end of input, and from then on the prompt
  // prints nothing more.
  void stopOn(std::stop_token stop) { stop_ = std::move(stop); }
  bool eof() const { return eof_; }
  // Ctrl-C, or the end of input at a terminal (Ctrl-D): the person at it
  // wants out, not every default. Closed input that is no terminal is a
  // script's, which takes the defaults.
  bool cancelled() const { return stop_.stop_requested() || cancelled_; }

  // The format with its values and a line break.
  template <class... Args>
  void say(fmt::format_string<Args...> format, Args&&... args) {
    line(fmt::format(format, std::forward<Args>(args)...));
  }

  // The answer with surrounding white space removed, or def on an empty
  // line or at the end of input; asks again after a hint while the line is
  // refused by typedAnswer.
  std::string ask(std::string_view label, std::string_view def);
  // ask, repeated while check refuses the answer.
  std::string text(std::string_view label, std::string_view def, const Check<std::string>& check);
  // Asks until parse accepts the answer or the input has ended.
  void retry(std::string_view label, std::string_view def, const std::function<base::Status(std::string_view)>& parse);

  bool yesNo(std::string_view label, bool def);
  int64_t number(std::string_view label, int64_t def, const Check<int64_t>& check = {});
  // One of choices; off, report and enforce when none are given.
  std::string mode(std::string_view label, std::string_view def, std::vector<std::string> choices = {});
  base::Duration duration(std::string_view label, base::Duration def, const Check<base::Duration>& check = {});
  std::vector<int64_t> vmids(std::string_view label, const std::vector<int64_t>& def);

 private:
  void print(std::string_view text);
  void line(std::string_view text);

  LineReader in_;
  std::FILE* out_;
  std::stop_token stop_;
  bool terminal_;
  bool eof_ = false;
  bool cancelled_ = false;
};

inline Prompt newPrompt(int in, std::FILE* out) { return Prompt(in, out); }

// The answer parsers of the typed questions; their errors are the hints.
base::Result<bool> parseYesNo(std::string_view answer, bool def);
base::Result<int64_t> parseNumber(std::string_view answer);
base::Result<base::Duration> parseSpan(std::string_view answer);
base::Result<std::vector<int64_t>> parseVMIDs(std::string_view answer);

// Refuses what no question takes: a line over LineReader::kMaxLineBytes, a
// control character other than tab (C0, DEL, C1) and bytes that are no
// UTF-8. The error is the hint.
base::Status typedAnswer(const LineReader::Line& line);

// "101, 103, 105".
std::string joinVMIDs(const std::vector<int64_t>& vmids);

}  // namespace korvane::wizard
