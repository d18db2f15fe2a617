/*
 * Runs the advice set of the monitored node once and turns its outcome into grouped prose, one
 * indented JSON document, or a monitoring-plugin report with its exit status. runChecksAs builds
 * the set from the configuration, runs it against the cluster and branches on the output format;
 * runChecks is the text form without the exit status. The JSON summary and the plugin report both
 * take their counts from countOf and their verdict from worstOf. Because of that shared ranking, a
 * failed check outranks every finding in both outputs.
 */
#include "cmd/checks.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "advice/render.h"

namespace korvane::cmd {

namespace {

using Document = nlohmann::ordered_json;

constexpr const char* kNoFindings = "Keine Befunde — alles Geprüfte sieht gut aus.\n";

// fwrite takes the size, so the whole text goes out. The flush moves it past the stdio buffer
// before the caller goes on to return or exit.
void write(std::FILE* file, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

// "1 von 6 prüfung(en) konnten nicht laufen".
std::string failedText(const advice::Set& set, const advice::Outcome& outcome) {
  // Counts outcome.Errors against every check of the set: 1 error in a set of 6 checks gives the
  // example above.
  return fmt::format("{} von {} prüfung(en) konnten nicht laufen", outcome.Errors.size(), set.Checks().size());
}

// UTC as RFC 3339 in whole seconds: 2026-12-17T10:58:04Z.
std::string utcStamp(base::Time t) {
  // gmtime_r renders in UTC whatever the local time zone, into the local struct rather than shared
  // static storage; the 20 characters of the stamp and its terminator fit in 32 bytes.
  const std::time_t seconds = base::Clock::to_time_t(t);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Each finding lands in exactly one of the two counters, so Findings() is the total.
struct Counts {
  size_t Critical = 0;
  size_t Warning = 0;
  size_t Findings() const { return Critical + Warning; }
};

Counts countOf(const std::vector<advice::Finding>& findings) {
  Counts counts;
  // Any severity other than Critical is counted as a warning.
  for (const auto& f : findings) ++(f.Severity == advice::Severity::Critical ? counts.Critical : counts.Warning);
  return counts;
}

// The worst of the run: a failed check first, then the findings' severities.
enum class Worst { OK, Warning, Critical, Unknown };

// The order of the tests is the ranking: 1 failure with 3 critical findings gives Unknown; no
// failure, 1 critical and 5 warnings gives Critical.
Worst worstOf(const advice::Outcome& outcome, const Counts& counts) {
  if (!outcome.Failures.empty()) return Worst::Unknown;
  if (counts.Critical > 0) return Worst::Critical;
  if (counts.Warning > 0) return Worst::Warning;
  return Worst::OK;
}

// The keys depend on the object's kind. A guest's node is null when empty, while pools and nodes
// always carry node as a string; a node's pools appear only when there are any.
Document objectOf(const advice::Object& object) {
  using Kind = advice::Object::Kind;
  Document out{{"kind", advice::KindName(object.Is)}};
  const auto nodeOrNull = [&] { return object.Node.empty() ? Document(nullptr) : Document(object.Node); };
  switch (object.Is) {
    case Kind::Guest:
      out["vmid"] = object.VMID;
      out["node"] = nodeOrNull();
      break;
    case Kind::Pool:
      out["node"] = object.Node;
      out["pool"] = object.Pool;
      break;
    case Kind::Node:
      out["node"] = object.Node;
      if (!object.Names.empty()) out["pools"] = object.Names;
      break;
    case Kind::Replication:
      out["jobs"] = object.Names;
      break;
    case Kind::Cluster:
      break;
  }
  return out;
}

Document findingOf(const advice::Finding& f) {
  return Document{{"subject", f.Subject},
                  {"why", f.Why},
                  {"action", f.Action},
                  {"severity", advice::SeverityName(f.Severity)},
                  {"object", objectOf(f.Object)}};
}

// Takes this check's findings out of the shared outcome by name. Status precedence: off over
// failed over findings over ok. error holds the first matching failure's message, or null.
Document checkOf(const advice::Check& check, const advice::Outcome& outcome) {
  Document findings = Document::array();
  for (const auto& f : outcome.Findings) {
    if (f.Check == check.Name()) findings.push_back(findingOf(f));
  }
  auto failure = std::find_if(outcome.Failures.begin(), outcome.Failures.end(),
                              [&](const advice::Failure& x) { return x.Check == check.Name(); });
  std::string status = "ok";
  if (check.Mode().IsOff()) {
    status = "off";
  } else if (failure != outcome.Failures.end()) {
    status = "failed";
  } else if (!findings.empty()) {
    status = "findings";
  }
  return Document{{"name", check.Name()},
                  {"mode", check.Mode().Text()},
                  {"status", status},
                  {"error", failure == outcome.Failures.end() ? Document(nullptr) : Document(failure->Cause.Message())},
                  {"findings", std::move(findings)}};
}

const char* worstName(Worst worst) {
  switch (worst) {
    case Worst::OK: return "ok";
    case Worst::Warning: return "warning";
    case Worst::Critical: return "critical";
    case Worst::Unknown: return "unknown";
  }
  // Reached only for a value outside the four enumerators.
  return "unknown";
}

// "(1 kritisch, 3 warnung)": the parts that are not zero.
std::string severityParts(const Counts& counts) {
  // Parts that are zero are left out: 0 critical and 3 warnings give "(3 warnung)". It is only
  // called for Warning and Critical, where at least one count is above zero.
  std::vector<std::string> parts;
  if (counts.Critical > 0) parts.push_back(fmt::format("{} kritisch", counts.Critical));
  if (counts.Warning > 0) parts.push_back(fmt::format("{} warnung", counts.Warning));
  return fmt::format("({})", fmt::join(parts, ", "));
}

std::string statusLine(const advice::Set& set, const advice::Outcome& outcome, const Counts& counts, Worst worst) {
  switch (worst) {
    case Worst::OK: return "KORVANE OK - keine befunde";
    case Worst::Warning: return fmt::format("KORVANE WARNING - {} befunde {}", counts.Findings(), severityParts(counts));
    case Worst::Critical:
      return fmt::format("KORVANE CRITICAL - {} befunde {}", counts.Findings(), severityParts(counts));
    case Worst::Unknown: return "KORVANE UNKNOWN - " + failedText(set, outcome);
  }
  return {};
}

// Maps the run's verdict onto the plugin exit statuses 0 to 3 declared in the header.
int pluginStatus(Worst worst) {
  switch (worst) {
    case Worst::OK: return kPluginOK;
    case Worst::Warning: return kPluginWarning;
    case Worst::Critical: return kPluginCritical;
    case Worst::Unknown: return kPluginUnknown;
  }
  return kPluginUnknown;
}

// Plugin output is read line by line: a line break inside a cause would
// start a line of its own.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

}  // namespace

// Zero findings give the fixed sentence instead of a count and groups.
std::string findingsText(const std::vector<advice::Finding>& findings) {
  if (findings.empty()) return kNoFindings;
  return fmt::format("{} Befund(e):\n", findings.size()) + advice::RenderGroups(findings, advice::Heading::Plain);
}

// Lists every check of the set, failed or off ones included, so a failure does not hide the
// others. The summary's worst uses the same ranking as the plugin's status.
std::string findingsJSON(const advice::Set& set, const advice::Outcome& outcome, const RunInfo& info) {
  Document checks = Document::array();
  for (const auto& check : set.Checks()) checks.push_back(checkOf(*check, outcome));
  const Counts counts = countOf(outcome.Findings);
  Document doc{{"korvane", info.Version},
               {"node", info.Node},
               {"time", utcStamp(info.Time)},
               {"checks", std::move(checks)},
               {"summary",
                {{"findings", counts.Findings()},
                 {"critical", counts.Critical},
                 {"warning", counts.Warning},
                 {"failed_checks", outcome.Failures.size()},
                 {"worst", worstName(worstOf(outcome, counts))}}}};
  // Texts from the cluster may hold bytes that are no UTF-8; they must not
  // cost the whole document.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The status line carries performance data after "|" as label=value;warn;crit;min, with empty
// thresholds and a minimum of 0. Example: 1 critical, 2 warnings, no failure gives "findings=3;;;0
// critical=1;;;0 warning=2;;;0 failed_checks=0;;;0".
PluginReport pluginReport(const advice::Set& set, const advice::Outcome& outcome) {
  const Counts counts = countOf(outcome.Findings);
  const Worst worst = worstOf(outcome, counts);
  std::string text = fmt::format("{} | findings={};;;0 critical={};;;0 warning={};;;0 failed_checks={};;;0\n",
                                 statusLine(set, outcome, counts, worst), counts.Findings(), counts.Critical,
                                 counts.Warning, outcome.Failures.size());
  // Two passes over the findings put all critical lines first, each severity keeping the outcome's
  // order.
  for (advice::Severity severity : {advice::Severity::Critical, advice::Severity::Warning}) {
    const char* tag = severity == advice::Severity::Critical ? "[KRITISCH]" : "[WARNUNG]";
    for (const auto& f : outcome.Findings) {
      if (f.Severity == severity) text += fmt::format("{} {}: {}\n", tag, f.Check, oneLine(f.Subject));
    }
  }
  for (const auto& failure : outcome.Failures) {
    text += fmt::format("[UNBEKANNT] {}: {}\n", failure.Check, oneLine(failure.Cause.Message()));
  }
  return {std::move(text), pluginStatus(worst)};
}

std::string pluginUnknown(const base::Error& error) { return "KORVANE UNKNOWN - " + oneLine(error.Message()) + "\n"; }

// Discards the exit status runChecksAs returns; only its failure is passed on.
base::Status runChecks(std::stop_token stop, const config::Config& cfg, proxmox::Cluster& cluster, std::FILE* out,
                       std::FILE* err) {
  auto ran = runChecksAs(std::move(stop), cfg, cluster, CheckOutput{}, out, err);
  if (!ran) return base::Fail(ran.error());
  return base::Ok();
}

base::Result<int> runChecksAs(std::stop_token stop, const config::Config& cfg, proxmox::Cluster& cluster,
                              const CheckOutput& output, std::FILE* out, std::FILE* err) {
  // When the set cannot be built nothing is written, in any format; the caller reports the error.
  auto set = cfg.AdviceFor(cfg.MonitoredNode());
  if (!set) return base::Fail(set.error());
  advice::Outcome outcome = set->Run(stop, cluster);
  switch (output.Format) {
    // A failed check does not fail the plugin run: it shows as UNKNOWN in the report and its
    // status.
    case OutputFormat::Plugin: {
      PluginReport report = pluginReport(*set, outcome);
      write(out, report.Text);
      return report.Status;
    }
    case OutputFormat::JSON:
      // The document is written before the errors are checked, so it appears even when the run
      // fails.
      write(out, findingsJSON(*set, outcome, RunInfo{output.Version, cfg.MonitoredNode(), output.Now()}));
      if (!outcome.Errors.empty()) return base::Fail(failedText(*set, outcome));
      return 0;
    case OutputFormat::Text:
      break;
  }
  // In text, failures go to err alone and out gets nothing, not even the findings of the checks
  // that ran.
  if (!outcome.Errors.empty()) {
    std::string lines;
    for (const base::Error& e : outcome.Errors) lines += fmt::format("nicht geprüft: {}\n", e.Message());
    write(err, lines);
    return base::Fail(failedText(*set, outcome));
  }
  write(out, findingsText(outcome.Findings));
  return 0;
}

}  // namespace korvane::cmd
