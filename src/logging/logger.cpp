/*
 * Turns log records into single text lines and hands them to a sink. A Logger holds its sink,
 * minimum level, clock, pre-rendered fixed attributes and whether lines open with a syslog
 * priority. With and Redirected copy the logger and change one of these. Log checks the level,
 * render builds the line and the sink writes it. Batch gathers several rendered lines and passes
 * them to the sink in one Write when it is destroyed, and WriteFailureLine builds its own line
 * straight onto a stream.
 */
#include "logging/logger.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.h"

namespace korvane::logging {

namespace {

// A Level value outside the four cases falls through the switch and prints as INFO.
std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// The syslog priority that journald reads off the start of a line.
std::string_view priorityPrefix(Level level) {
  switch (level) {
    case Level::Debug: return "<7>";
    case Level::Info: return "<6>";
    case Level::Warn: return "<4>";
    case Level::Error: return "<3>";
  }
  return "<6>";
}

// A whole decimal number, nothing before or after it.
bool parseNumber(std::string_view text, uintmax_t& out) {
  // Rejects "12x" because ptr must reach the end, and rejects "" or "-1" because from_chars
  // reports an error for them.
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && ptr == end;
}

void appendText(std::string& out, std::string_view text) {
  if (base::NeedsQuoting(text)) {
    base::AppendQuoted(out, text);
  } else {
    out += text;
  }
}

// UTF-8 continuation bytes have the form 10xxxxxx, which is how cutText tells that a character
// started earlier.
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first kMaxTextBytes of text, less the start of a character that does
// not fit whole, and the marker. A UTF-8 character has at most three
// continuation bytes; text that is no valid UTF-8 is cut where it stands.
std::string cutText(std::string_view text) {
  // text[keep] is the first byte left out; while it is a continuation byte, keep steps back, at
  // most three times. Example: a 5000-byte text with a three-byte character at 4095..4097 gives
  // keep 4096, then 4095, so 4095 bytes stay and the marker reports 905.
  size_t keep = kMaxTextBytes;
  while (keep > kMaxTextBytes - 3 && continuationByte(text[keep])) --keep;
  std::string cut(text.substr(0, keep));
  cut += fmt::format("…[{} bytes gekürzt]", text.size() - keep);
  return cut;
}

// A message or value: cut when too long (the marker inside the quotes), then quoted as needed.
void appendValue(std::string& out, std::string_view text) {
  // Text of exactly kMaxTextBytes stays whole, so cutText only sees text with at least one byte
  // beyond the limit, which it reads as text[kMaxTextBytes].
  if (text.size() <= kMaxTextBytes) {
    appendText(out, text);
  } else {
    appendText(out, cutText(text));
  }
}

template <class Attrs>
void appendAttrs(std::string& out, const Attrs& attrs) {
  for (const Attr& a : attrs) {
    out.push_back(' ');
    appendText(out, a.key);
    out.push_back('=');
    appendValue(out, a.value);
  }
}


class StreamSinkImpl : public Sink {
 public:
  // The journal check is made once, at construction, so the sink ignores later changes to
  // JOURNAL_STREAM.
  explicit StreamSinkImpl(std::FILE* stream) : stream_(stream), journal_(IsJournal(stream)) {}

  void Write(std::string_view line) override {
    // Holding the mutex across fwrite and fflush keeps lines from different threads from
    // interleaving.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  }

  bool WantsPriority() const override { return journal_; }

 private:
  std::mutex mu_;
  std::FILE* stream_;
  const bool journal_;
};

}  // namespace

// Items are joined with one blank and are not quoted one by one; an empty list gives "[]".
Attr::Attr(std::string k, const std::vector<std::string>& list) : key(std::move(k)) {
  value.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) value.push_back(' ');
    value += list[i];
  }
  value.push_back(']');
}

std::shared_ptr<Sink> StreamSink(std::FILE* stream) {
  return std::make_shared<StreamSinkImpl>(stream);
}

// Example: JOURNAL_STREAM="8:12345" matches only a stream whose file has device 8 and inode 12345.
// An unset variable, a missing colon, a non-number on either side or a failing fstat each give
// false.
bool IsJournal(std::FILE* stream) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  const std::string_view text(value);
  const size_t colon = text.find(':');
  uintmax_t device = 0, inode = 0;
  if (colon == std::string_view::npos || !parseNumber(text.substr(0, colon), device) ||
      !parseNumber(text.substr(colon + 1), inode)) {
    return false;
  }
  const int fd = ::fileno(stream);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  text_ += line;
}

// A final '\n' leaves no empty last entry, while "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text_.size()) {
    size_t end = text_.find('\n', start);
    if (end == std::string::npos) end = text_.size();
    lines.emplace_back(text_, start, end - start);
    start = end + 1;
  }
  return lines;
}

std::string MemorySink::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

Logger::Logger(std::shared_ptr<Sink> sink, Level min, ClockFn clock)
    : sink_(std::move(sink)), min_(min), clock_(std::move(clock)), priority_(sink_->WantsPriority()) {}

// The copy keeps the sink, level, clock and earlier fixed pairs. The new pairs are rendered now
// and appended, so chained With calls list the oldest attributes first.
Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger derived = *this;
  appendAttrs(derived.fixed_, attrs);
  return derived;
}

Logger Logger::With(const std::vector<Attr>& attrs) const {
  Logger derived = *this;
  appendAttrs(derived.fixed_, attrs);
  return derived;
}

Logger Logger::Redirected(std::shared_ptr<Sink> sink) const {
  Logger redirected = *this;
  redirected.sink_ = std::move(sink);  // priority_ stays: the lines end up in this logger's sink
  return redirected;
}

void Logger::WriteRendered(std::string_view lines) const {
  // Nothing is written for an empty string, so a redirected logger that logged nothing causes no
  // write.
  if (!lines.empty()) sink_->Write(lines);
}

// Appends one record; the callers have checked the level.
template <class Attrs>
void Logger::render(std::string& out, Level level, std::string_view msg, const Attrs& attrs) const {
  size_t attrSize = 0;
  // Each value is capped at kMaxTextBytes, as appendValue does, and each pair gets 4 bytes for the
  // blank, the '=' and two quotes. The reservation is only an estimate, and the string still grows
  // when needed.
  for (const Attr& a : attrs) attrSize += a.key.size() + std::min(a.value.size(), kMaxTextBytes) + 4;
  out.reserve(out.size() + 64 + std::min(msg.size(), kMaxTextBytes) + fixed_.size() + attrSize);
  if (priority_) out += priorityPrefix(level);
  out += "time=";
  out += base::RFC3339Millis(clock_());
  out += " level=";
  out += levelName(level);
  out += " msg=";
  appendValue(out, msg);
  out += fixed_;
  appendAttrs(out, attrs);
  out.push_back('\n');
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // The level is checked before render, so a disabled record costs no clock call and no
  // formatting.
  if (!Enabled(level)) return;
  std::string line;
  render(line, level, msg, attrs);
  sink_->Write(line);
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  render(line, level, msg, attrs);
  sink_->Write(line);
}

Batch::~Batch() {
  // Everything gathered is written in one call, and nothing is written when every Log fell below
  // the level. Batch holds only a reference to the Logger, so the logger must outlive the batch.
  if (!lines_.empty()) log_.sink_->Write(lines_);
}

void Batch::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Each line gets its time when it is logged, not when the batch writes it.
  if (log_.Enabled(level)) log_.render(lines_, level, msg, attrs);
}

std::string RenderAttrs(const std::vector<Attr>& attrs) {
  std::string out;
  appendAttrs(out, attrs);
  return out;
}

std::string RenderAttrs(std::initializer_list<Attr> attrs) {
  std::string out;
  appendAttrs(out, attrs);
  return out;
}

void WriteFailureLine(std::string_view msg, std::initializer_list<Attr> attrs, std::FILE* stream,
                      base::Time now) {
  // The message stays plain here, as the standard log line prints it.
  std::string line = IsJournal(stream) ? std::string(priorityPrefix(Level::Error)) : std::string();
  line += base::LogStamp(now);
  line += " ERROR ";
  // A long message is cut but never quoted, unlike appendValue; the attributes still go through
  // appendAttrs.
  line += msg.size() <= kMaxTextBytes ? std::string(msg) : cutText(msg);
  appendAttrs(line, attrs);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace korvane::logging
