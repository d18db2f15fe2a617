/*
 * Renders the figures that other parts of the service feed in as Prometheus text exposition format
 * and writes them to a file. Every feeding method takes mu_ and changes only its own members;
 * textLocked reads them all under that same lock, and Write holds mu_ through both rendering and
 * writing, so each file shows one moment. Family emits a metric's HELP and TYPE lines once and
 * then appends its samples to a shared string, escaping label values on the way. failureKind
 * reduces each write failure to its kind, so that each kind is logged only once until a write
 * succeeds again.
 */
#include "metrics/metrics.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/statefile.h"

namespace korvane::metrics {

namespace {

// Step names for base::WriteStateFile's errors; each becomes the text before the first colon that
// failureKind keeps.
const base::StateFileTexts kWriteTexts{
    .directory = "verzeichnis für die metrikdatei anlegen",
    .write = "metrikdatei schreiben",
    .rename = "metrikdatei übernehmen",
};

// A label value in the exposition format: backslash, quote and line break escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Example: the value a"b, with a line break, becomes a\"b\n, so it cannot end the quoted label
  // early or break the sample line.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// What kind of failure a write error is: its step and the system's reason,
// without the names of files in between (a temporary file may have a name
// of its own on every write).
std::string failureKind(const std::string& message) {
  // Example: "metrikdatei schreiben: /dir/x.tmp1: No space left on device" has its first ':' after
  // the step and its last ": " before the reason, giving "metrikdatei schreiben: No space left on
  // device". A message that lacks either separator is kept whole.
  const size_t step = message.find(':');
  const size_t reason = message.rfind(": ");
  if (step == std::string::npos || reason == std::string::npos) return message;
  return message.substr(0, step) + ": " + message.substr(reason + 2);
}

double unixSeconds(base::Time t) {
  // Seconds since the epoch as a fraction, so Seconds can print millisecond precision ({:.3f},
  // e.g. 1.5 s gives 1.500).
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// One metric family: HELP and TYPE, then its samples.
class Family {
 public:
  // The header goes out in the constructor, so a family with no samples (such as empty tasks_)
  // still shows its HELP and TYPE lines. name_ is only a view, which is fine because every caller
  // passes a literal.
  Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) : out_(out),
      name_(name) {
    out_ += fmt::format("# HELP korvane_{} {}\n# TYPE korvane_{} {}\n", name, help, name, type);
  }
  // labels: "name=value" pairs, values unescaped.
  void Sample(std::initializer_list<std::pair<std::string_view, std::string_view>> labels, int64_t value) {
    out_ += fmt::format("korvane_{}{} {}\n", name_, labelText(labels), value);
  }
  void Seconds(base::Time t) { out_ += fmt::format("korvane_{} {:.3f}\n", name_, unixSeconds(t)); }

 private:
  static std::string labelText(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
    // An empty list yields no braces at all: korvane_up 1, not korvane_up{} 1.
    if (labels.size() == 0) return {};
    std::string text = "{";
    for (const auto& [key, value] : labels) {
      // A comma before every pair but the first: text holds only "{" until the first pair is
      // added.
      if (text.size() > 1) text += ",";
      text += fmt::format("{}=\"{}\"", key, labelValue(value));
    }
    return text + "}";
  }

  std::string& out_;
  std::string_view name_;
};

}  // namespace

base::Status Validate(const Settings& settings) {
  if (settings.Textfile.empty()) return base::Ok();
  const std::filesystem::path path(settings.Textfile);
  // A bare file name such as "k.prom" has no parent, so the current directory is checked instead.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  // An error from is_directory (ec set) counts the same as a missing directory.
  if (!std::filesystem::is_directory(dir, ec)) {
    return base::Failf("textfile: verzeichnis {} gibt es nicht", dir.string());
  }
  // A path such as "dir/" names a directory but no file.
  if (!path.has_filename()) return base::Failf("textfile: {} nennt keine datei", settings.Textfile);
  return base::Ok();
}

Metrics::Metrics(std::filesystem::path textfile, std::string version, std::string build, logging::Logger log,
                 Clock now)
    : textfile_(std::move(textfile)),
      version_(std::move(version)),
      build_(std::move(build)),
      log_(std::move(log)),
      now_(std::move(now)),
      started_(now_()) {}

void Metrics::Expect(const std::vector<std::string>& taskTypes, const std::vector<std::string>& rules) {
  std::lock_guard lock(mu_);
  // try_emplace leaves a count that is already there untouched, so calling this again or listing a
  // name twice never resets a counter.
  for (const auto& type : taskTypes) tasks_.try_emplace(type, 0);
  for (const auto& rule : rules) ruleChanges_.try_emplace(rule, 0);
}

void Metrics::Polled(bool ok) {
  // The clock is read before the lock so that calling it never holds up other feeders.
  const base::Time now = now_();
  std::lock_guard lock(mu_);
  // polls_ starts with both keys, so this only ever raises an existing counter, and both results
  // always show.
  ++polls_[ok ? "ok" : "error"];
  if (ok) lastSuccess_ = now;
}

void Metrics::TaskHandled(const std::string& type) {
  std::lock_guard lock(mu_);
  ++tasks_[type];
}

void Metrics::GuestAdjusted() {
  std::lock_guard lock(mu_);
  ++adjusted_;
}

void Metrics::GuestWriteFailed() {
  std::lock_guard lock(mu_);
  ++writesFailed_;
}

void Metrics::RuleChanged(const std::string& rule) {
  std::lock_guard lock(mu_);
  ++ruleChanges_[rule];
}

void Metrics::ChecksRan(const std::vector<CheckFigures>& checks) {
  std::lock_guard lock(mu_);
  // Replaces the previous run entirely; a check missing from this run disappears from the output.
  checks_ = checks;
}

void Metrics::ReportSent(base::Time when) {
  std::lock_guard lock(mu_);
  reportSent_ = when;
}

void Metrics::Units(const std::vector<UnitFigures>& units) {
  std::lock_guard lock(mu_);
  units_ = units;
}

std::string Metrics::Text() const {
  std::lock_guard lock(mu_);
  // Write already holds mu_ when it renders and std::mutex is not recursive, so the rendering
  // lives in textLocked, which expects the lock to be held.
  return textLocked();
}

std::string Metrics::textLocked() const {
  std::string out;
  out.reserve(4096);
  Family(out, "build_info", "gauge", "Version und Build des laufenden korvane.")
      .Sample({{"version", version_}, {"build", build_}}, 1);
  Family(out, "up", "gauge", "1, solange der Dienst läuft.").Sample({}, 1);
  Family(out, "start_time_seconds", "gauge", "Start des Dienstes in Unix-Sekunden.").Seconds(started_);
  Family lastPoll(out, "last_poll_success_timestamp_seconds", "gauge",
                  "Ende der letzten gelungenen Abfrage der Aufgaben in Unix-Sekunden (0: noch keine).");
  // Before the first successful poll the sample is 0 rather than missing, as the HELP text says.
  if (lastSuccess_) {
    lastPoll.Seconds(*lastSuccess_);
  } else {
    lastPoll.Sample({}, 0);
  }
  Family polls(out, "polls_total", "counter", "Abfragen der Aufgaben des Clusters, nach Ergebnis.");
  for (const auto& [result, n] : polls_) polls.Sample({{"result", result}}, n);
  Family tasks(out, "tasks_handled_total", "counter", "Verarbeitete Aufgaben, die einen Gast anlegen, nach Typ.");
  for (const auto& [type, n] : tasks_) tasks.Sample({{"type", type}}, n);
  Family(out, "guests_adjusted_total", "counter", "Gäste, deren Konfiguration ergänzt wurde.").Sample({}, adjusted_);
  Family(out, "guest_writes_failed_total", "counter", "Schreibvorgänge an Gastkonfigurationen, die scheiterten.")
      .Sample({}, writesFailed_);
  Family rules(out, "rule_changes_total", "counter", "Geschriebene Änderungen, nach Regel.");
  for (const auto& [rule, n] : ruleChanges_) rules.Sample({{"rule", rule}}, n);
  // Both check families are left out until a report run has fed checks_.
  if (!checks_.empty()) {
    Family findings(out, "findings", "gauge", "Befunde des letzten Berichtslaufs, nach Prüfung und Schwere.");
    for (const auto& c : checks_) {
      // A check that could not run has no meaningful counts; it appears only in check_failed, with
      // value 1.
      if (c.Failed) continue;
      findings.Sample({{"check", c.Check}, {"severity", "critical"}}, c.Critical);
      findings.Sample({{"check", c.Check}, {"severity", "warning"}}, c.Warning);
    }
    Family failed(out, "check_failed", "gauge", "1, wenn die Prüfung im letzten Berichtslauf nicht laufen konnte.");
    for (const auto& c : checks_) failed.Sample({{"check", c.Check}}, c.Failed ? 1 : 0);
  }
  if (reportSent_) {
    Family(out, "report_last_sent_timestamp_seconds", "gauge", "Letzter erledigter Bericht in Unix-Sekunden.")
        .Seconds(*reportSent_);
  }
  if (!units_.empty()) {
    Family restarts(out, "unit_restarts", "gauge", "Neustarts der Unit seit dem letzten stabilen Lauf.");
    for (const auto& u : units_) restarts.Sample({{"unit", u.Unit}}, u.Restarts);
    Family gaveUp(out, "unit_gave_up", "gauge", "1, wenn der Dienst-Monitor die Unit aufgegeben hat.");
    for (const auto& u : units_) gaveUp.Sample({{"unit", u.Unit}}, u.GaveUp ? 1 : 0);
  }
  return out;
}

void Metrics::Write() {
  // One writer at a time: the file is renamed over as a whole, and the
  // failures already told are shared.
  std::lock_guard lock(mu_);
  const std::string text = textLocked();
  auto written = base::WriteStateFile(textfile_, text, kWriteTexts, base::kStateFileMode);
  if (written) {
    // A success forgets every failure kind, so the same failure logs again if it comes back later.
    warned_.clear();
    return;
  }
  // insert(...).second is true only for a kind not yet in warned_, so a failure that repeats on
  // every write logs once.
  if (warned_.insert(failureKind(written.error().Message())).second) {
    log_.Warn("metrikdatei nicht geschrieben", {{"datei", textfile_.string()}, {"fehler", written.error()}});
  }
}

}  // namespace korvane::metrics
