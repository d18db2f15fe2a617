/*
 * Reads answers to interactive questions line by line from a file descriptor and turns them into
 * typed values, each with a default. LineReader buffers raw reads, waits on a stop token so a stop
 * can interrupt a blocking read, and caps each line at kMaxLineBytes by dropping the rest of an
 * overlong line. Prompt prints the label with its default and reads one line. It refuses lines
 * that are too long, not UTF-8 or that hold control characters, and retry repeats the question
 * until the typed parser accepts the answer. Once input has ended, every later question returns
 * its default without reading.
 */
#include "wizard/prompt.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include <fmt/ranges.h>

#include "base/quote.h"
#include "base/text.h"
#include "base/wait.h"
#include "mode/mode.h"

namespace korvane::wizard {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
  // which is undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A decimal integer with an optional sign, nothing before or after it.
std::optional<int64_t> parseInt(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  // A second sign is refused here, so "+-5" or "--5" fails, as does a lone "-".
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // A negative number may reach one past INT64_MAX. For "-9223372036854775808" the magnitude is
  // 2^63, and 0 - magnitude wraps to 2^63, which converts to INT64_MIN. For "-5", 0 - 5 wraps to
  // 2^64 - 5, which converts to -5.
  const uint64_t limit = uint64_t{INT64_MAX} + (negative ? 1 : 0);
  if (magnitude > limit) return std::nullopt;
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

std::vector<std::string> standardModes() {
  using korvane::mode::Mode;
  return {std::string(Mode::Off().Text()), std::string(Mode::Report().Text()), std::string(Mode::Enforce().Text())};
}

// Blocks until fd is readable or stop is requested; false on stop.
bool waitReadable(int fd, std::stop_token& stop) {
  if (!stop.stop_possible()) return true;  // nothing can end the wait early: a plain read waits
  base::Waiter waiter(stop);
  // When the waiter cannot work or poll fails, the read that follows waits
  // or meets the fault; a stop is then seen at the next line.
  [[maybe_unused]] const auto woken = waiter.Wait(fd, POLLIN);
  // The wait's own result is not used: only the stop decides, and the read after it blocks or
  // fails on its own.
  return !stop.stop_requested();
}

}  // namespace

// Appends at most 4096 bytes per call. It returns false on end of input, on a read error or when
// the stop is requested.
bool LineReader::fill(std::stop_token& stop) {
  if (!waitReadable(fd_, stop)) return false;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // On a non-blocking descriptor with nothing to read yet, it waits for readability again and
    // retries.
    if (n < 0 && errno == EAGAIN) return waitReadable(fd_, stop) && fill(stop);
    return false;  // the end of input, or a fault that ends it
  }
}

std::optional<LineReader::Line> LineReader::ReadLine(std::stop_token stop) {
  // Set once the line has grown past the limit: the rest of it is read and
  // dropped up to its line end, so no answer holds more than the limit.
  bool tooLong = false;
  while (!ended_) {
    if (stop.stop_requested()) break;
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      // A line of exactly kMaxLineBytes bytes still passes. One more byte, or an earlier overflow,
      // turns the whole line into a single tooLong result.
      if (tooLong || end > kMaxLineBytes) {
        buffer_.erase(0, end + 1);
        return Line{.text = {}, .tooLong = true};
      }
      std::string text = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      return Line{.text = std::move(text)};
    }
    // With no line end yet and the buffer over the limit, the bytes are dropped and tooLong is
    // remembered. The next '\n' found then closes the dropped line instead of starting a new
    // answer.
    if (buffer_.size() > kMaxLineBytes) {
      tooLong = true;
      buffer_.clear();
    }
    if (!fill(stop)) {
      // A last line without a line end still counts, unless stop cut it off.
      if (stop.stop_requested() || (buffer_.empty() && !tooLong)) break;
      ended_ = true;
      if (tooLong || buffer_.size() > kMaxLineBytes) {
        buffer_.clear();
        return Line{.text = {}, .tooLong = true};
      }
      return Line{.text = std::exchange(buffer_, {})};
    }
  }
  // A stop also sets ended_, so the reader gives no further lines after a stop.
  ended_ = true;
  buffer_.clear();
  return std::nullopt;
}

Prompt::Prompt(int in, std::FILE* out) : in_(in), out_(out), terminal_(::isatty(in) == 1) {}

void Prompt::print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  // The flush puts the label on screen before the blocking read starts.
  std::fflush(out_);
}

void Prompt::line(std::string_view text) {
  if (cancelled()) return;
  print(fmt::format("{}\n", text));
}

std::string Prompt::ask(std::string_view label, std::string_view def) {
  for (;;) {
    // After Ctrl-C or Ctrl-D the wizard ends: nothing more is asked or shown.
    if (cancelled()) {
      eof_ = true;
      return std::string(def);
    }
    print(def.empty() ? fmt::format("{}: ", label) : fmt::format("{} [{}]: ", label, def));
    std::optional<LineReader::Line> read;
    // After the end of input nothing is read any more. The label is still printed and the default
    // is returned.
    if (!eof_) read = in_.ReadLine(stop_);
    if (!read) {
      eof_ = true;
      // Only on a terminal does the end of input count as cancelling. After that, ask returns
      // defaults without printing and line prints nothing. With piped input, the remaining labels
      // still appear.
      cancelled_ = terminal_;
      print("\n");  // also after a ^C, so what follows starts on a line of its own
      return std::string(def);
    }
    // A refused line is a refused answer, never the end of input: only the
    // end of input takes the defaults.
    if (auto typed = typedAnswer(*read); !typed) {
      say("  {}", typed.error());
      continue;
    }
    const std::string_view answer = base::TrimSpace(read->text);
    // The answer is trimmed, so input made only of spaces takes the default.
    return std::string(answer.empty() ? def : answer);
  }
}

void Prompt::retry(std::string_view label, std::string_view def,
                   const std::function<base::Status(std::string_view)>& parse) {
  for (;;) {
    const std::string answer = ask(label, def);
    const base::Status parsed = parse(answer);
    if (parsed) return;
    say("  {}", parsed.error());
    // Here the answer came from ask's end-of-input path, which means it was the default itself.
    // Whatever parse(def) says, each caller keeps the value it started with, which is its default.
    if (eof_) {
      // The input is gone: the default stands, whatever its parse says.
      [[maybe_unused]] const base::Status ignored = parse(def);
      return;
    }
  }
}

bool Prompt::yesNo(std::string_view label, bool def) {
  bool value = def;
  // The default is shown only as the capital letter, and ask gets an empty default. An empty
  // answer therefore reaches parseYesNo, which returns def.
  retry(fmt::format("{} ({})", label, def ? "J/n" : "j/N"), "", [&](std::string_view answer) -> base::Status {
    auto parsed = parseYesNo(answer, def);
    if (!parsed) return base::Fail(parsed.error());
    value = *parsed;
    return base::Ok();
  });
  return value;
}

std::string Prompt::text(std::string_view label, std::string_view def, const Check<std::string>& check) {
  std::string value(def);
  retry(label, def, [&](std::string_view answer) -> base::Status {
    std::string typed(answer);
    if (auto checked = check(typed); !checked) return checked;
    value = std::move(typed);
    return base::Ok();
  });
  return value;
}

int64_t Prompt::number(std::string_view label, int64_t def, const Check<int64_t>& check) {
  int64_t value = def;
  retry(label, std::to_string(def), [&](std::string_view answer) -> base::Status {
    auto parsed = parseNumber(answer);
    if (!parsed) return base::Fail(parsed.error());
    if (check) {
      if (auto checked = check(*parsed); !checked) return checked;
    }
    value = *parsed;
    return base::Ok();
  });
  return value;
}

std::string Prompt::mode(std::string_view label, std::string_view def, std::vector<std::string> choices) {
  // With no choices given, the standard mode texts off, report and enforce are offered.
  if (choices.empty()) choices = standardModes();
  std::string value(def);
  retry(fmt::format("{} ({})", label, fmt::join(choices, "/")), def, [&](std::string_view answer) -> base::Status {
    // Matching is exact and case-sensitive: the typed word must equal a choice.
    if (std::find(choices.begin(), choices.end(), answer) == choices.end()) {
      return base::Failf("bitte {}", fmt::join(choices, ", "));
    }
    value = std::string(answer);
    return base::Ok();
  });
  return value;
}

base::Duration Prompt::duration(std::string_view label, base::Duration def, const Check<base::Duration>& check) {
  base::Duration value = def;
  // The default is shown in its short form and must parse back through parseSpan when it is taken.
  retry(label, base::ShortDuration(def), [&](std::string_view answer) -> base::Status {
    auto parsed = parseSpan(answer);
    if (!parsed) return base::Fail(parsed.error());
    if (check) {
      if (auto checked = check(*parsed); !checked) return checked;
    }
    value = *parsed;
    return base::Ok();
  });
  return value;
}

std::vector<int64_t> Prompt::vmids(std::string_view label, const std::vector<int64_t>& def) {
  std::vector<int64_t> value = def;
  retry(label, joinVMIDs(def), [&](std::string_view answer) -> base::Status {
    auto parsed = parseVMIDs(answer);
    if (!parsed) return base::Fail(parsed.error());
    value = std::move(*parsed);
    return base::Ok();
  });
  return value;
}

base::Result<bool> parseYesNo(std::string_view answer, bool def) {
  const std::string word = lower(answer);
  if (word.empty()) return def;
  if (word == "j" || word == "ja" || word == "y" || word == "yes") return true;
  if (word == "n" || word == "nein" || word == "no") return false;
  return base::Fail("bitte j oder n");
}

base::Result<int64_t> parseNumber(std::string_view answer) {
  const auto number = parseInt(answer);
  // A leading '+' is accepted, so "+7" gives 7, while "-1" is refused.
  if (!number || *number < 0) return base::Fail("bitte eine ganze zahl ab 0");
  return *number;
}

base::Result<base::Duration> parseSpan(std::string_view answer) {
  // A bare "0" is taken as zero before ParseDuration is asked. Negative spans are refused.
  if (answer == "0") return base::Duration::zero();
  auto span = base::ParseDuration(answer);
  if (!span || *span < base::Duration::zero()) return base::Fail("bitte eine zeitspanne wie \"30s\" oder \"168h\"");
  return *span;
}

base::Result<std::vector<int64_t>> parseVMIDs(std::string_view answer) {
  std::vector<int64_t> numbers;
  if (answer.empty() || answer == "-") return numbers;
  while (!answer.empty()) {
    // Commas, spaces and tabs all separate numbers, and runs of them yield empty pieces that are
    // skipped. "101, 100" splits into "101", "" and "100", giving [100, 101]. Duplicates stay.
    const size_t cut = answer.find_first_of(", \t");
    const std::string_view piece = base::TrimSpace(answer.substr(0, cut));
    answer = cut == std::string_view::npos ? std::string_view() : answer.substr(cut + 1);
    if (piece.empty()) continue;
    const auto number = parseInt(piece);
    if (!number) return base::Failf("{} ist keine gastnummer", base::Quote(piece));
    numbers.push_back(*number);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

base::Status typedAnswer(const LineReader::Line& line) {
  // The shift turns bytes into whole KiB, rounding down.
  if (line.tooLong) return base::Failf("bitte eine kürzere antwort (höchstens {} KiB)", LineReader::kMaxLineBytes >> 10);
  const std::string_view answer = base::TrimSpace(line.text);
  for (std::string_view rest = answer; !rest.empty();) {
    const auto [rune, size] = base::DecodeRune(rest);
    // Only a one-byte U+FFFD marks an invalid byte. A properly encoded U+FFFD takes three bytes
    // and passes.
    if (rune == U'\uFFFD' && size == 1) return base::Fail("bitte nur gültiges utf-8");
    if (base::IsControlRune(rune)) return base::Fail("bitte ohne steuerzeichen");
    rest.remove_prefix(size);
  }
  return base::Ok();
}

// The ", " separator is one that parseVMIDs splits on, so a default shown this way parses back to
// the same numbers.
std::string joinVMIDs(const std::vector<int64_t>& vmids) { return fmt::format("{}", fmt::join(vmids, ", ")); }

}  // namespace korvane::wizard
