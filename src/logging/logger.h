#pragma once
// Structured text logger: one line per record,
//   time=<RFC 3339 ms> level=<LEVEL> msg=<text> k=v ...
// keys and values quoted when empty or holding a blank, '=', '"' or a
// non-printable character. Derived loggers carry fixed attributes that come
// before the record's own. Lines are written whole under one mutex.
// A message or value longer than kMaxTextBytes is cut on a character
// boundary and ends in a marker with the number of bytes cut, so a line
// stays small whatever a cluster answer or an error text holds.
// When the lines go to the systemd journal, each opens with its syslog
// priority ("<3>" for an error); journald takes the prefix off and files the
// line under that priority, so `journalctl -p err` finds the errors.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/times.h"

namespace korvane::logging {

enum class Level { Debug, Info, Warn, Error };

// The most of a message or attribute value that a line carries.
inline constexpr size_t kMaxTextBytes = 4096;

// One attribute; the value is turned into its text form when it is made.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, base::Duration d) : key(std::move(k)), value(base::FormatDuration(d)) {}
  Attr(std::string k, const base::Error& e) : key(std::move(k)), value(e.Message()) {}
  // Lists print as [a b].
  Attr(std::string k, const std::vector<std::string>& list);
};

// Where lines go. Write receives one or more complete lines, each ending in
// '\n' (several when a Batch ends).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Whether each line should open with its syslog priority.
  virtual bool WantsPriority() const { return false; }
};

// Writes to a stdio stream (stdout by default), one fwrite+fflush per line under a mutex.
// Its lines carry the priority prefix when the stream is the journal (see IsJournal),
// decided once, here.
std::shared_ptr<Sink> StreamSink(std::FILE* stream = stdout);

// Whether the stream is systemd's journal: JOURNAL_STREAM, which systemd sets
// to "DEVICE:INODE" of the connection it gave a service, names the stream's file.
bool IsJournal(std::FILE* stream);

// Keeps the lines in memory (for tests).
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;  // without the trailing '\n'
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class Logger {
 public:
  using ClockFn = std::function<base::Time()>;

  Logger(std::shared_ptr<Sink> sink, Level min, ClockFn clock = base::Clock::now);

  // A logger whose lines carry these attributes first.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(const std::vector<Attr>& attrs) const;

  // The same logger (level, clock, attributes, priority prefix) writing into
  // another sink, such as a MemorySink that holds a piece of work's lines
  // until WriteRendered passes them on here unchanged. Work done side by
  // side can so keep its lines together and in a fixed order.
  Logger Redirected(std::shared_ptr<Sink> sink) const;
  // Lines rendered by a redirected logger, written as they are in one write.
  void WriteRendered(std::string_view lines) const;

  bool Enabled(Level level) const { return level >= min_; }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

 private:
  friend class Batch;
  template <class Attrs>
  void render(std::string& out, Level level, std::string_view msg, const Attrs& attrs) const;

  std::shared_ptr<Sink> sink_;
  Level min_;
  ClockFn clock_;
  bool priority_;  // lines open with "<N>" (the sink goes to the journal)
  std::string fixed_;  // pre-rendered " k=v" pieces of the fixed attributes
};

// The lines of one burst (the notes of one plan, say), written together with
// one Write when the batch ends: the same lines in the same order, with one
// write instead of one per line. Only for lines logged in quick succession.
class Batch {
 public:
  explicit Batch(const Logger& log) : log_(log) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch();

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }

 private:
  const Logger& log_;
  std::string lines_;
};

// " k=v k2=v2" with the logger's quoting (leading blank before each pair).
std::string RenderAttrs(const std::vector<Attr>& attrs);
std::string RenderAttrs(std::initializer_list<Attr> attrs);

// The process's default logger line on stderr that ends a failed run:
//   2026/12/14 09:05:03 ERROR dienst beendet fehler="..."
// opened by "<3>" when the stream is the journal.
void WriteFailureLine(std::string_view msg, std::initializer_list<Attr> attrs,
                      std::FILE* stream = stderr, base::Time now = base::Clock::now());

}  // namespace korvane::logging
