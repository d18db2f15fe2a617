/*
 * Runs systemctl to read and restart units and turns its output into a UnitStatus. Status asks
 * show for three properties with unix timestamps, splits the KEY=VALUE lines into a map and parses
 * them; only an active unit needs a readable timestamp. Restart returns the trimmed tail of both
 * output streams when the command fails.
 */
#include "services/systemd.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "exec/run.h"

namespace korvane::services {

namespace {

// Each line is trimmed before it is split. Lines without '=' are skipped, a later duplicate key
// replaces an earlier one, and the value keeps any further '=' signs, e.g. "A=b=c" gives A →
// "b=c".
std::map<std::string, std::string, std::less<>> properties(std::string_view output) {
  std::map<std::string, std::string, std::less<>> found;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    const std::string_view line = base::TrimSpace(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    found.insert_or_assign(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return found;
}

// A missing key reads as an empty view, which compares unequal to "loaded", "failed" and "active".
std::string_view valueOf(const std::map<std::string, std::string, std::less<>>& found, std::string_view key) {
  auto it = found.find(key);
  return it == found.end() ? std::string_view() : std::string_view(it->second);
}

// The last bytes of text, at most max of them, not starting inside a
// UTF-8 sequence.
std::string_view lastBytes(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  text.remove_prefix(text.size() - max);
  while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
  return text;
}

}  // namespace

base::Result<base::Time> parseTimestamp(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('@')) digits.remove_prefix(1);
  // from_chars takes no "+"; a leading sign is allowed either way.
  std::string_view number = digits.starts_with('+') ? digits.substr(1) : digits;
  int64_t seconds = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), seconds);
  std::string reason;
  // Without this check, "+-5" would parse as negative; an empty number covers "", "@" and "+".
  if (number.empty() || (digits.starts_with('+') && number.starts_with('-'))) {
    reason = "keine ganze zahl";
  } else if (error == std::errc::result_out_of_range || !base::FitsUnixSeconds(seconds)) {
    reason = "zahl außerhalb des bereichs";
  } else if (error != std::errc() || end != number.data() + number.size()) {
    reason = "keine ganze zahl";
  }
  if (!reason.empty()) return base::Failf("zeitstempel {} nicht lesbar: {}", base::Quote(text), reason);
  return base::Time(std::chrono::seconds(seconds));
}

base::Result<UnitStatus> parseStatus(std::string_view output) {
  const auto found = properties(output);
  UnitStatus st;
  st.Known = valueOf(found, "LoadState") == "loaded";
  const std::string_view active = valueOf(found, "ActiveState");
  st.Failed = active == "failed";
  st.Active = active == "active";
  // Only an active unit needs its start time, so for any other state an empty or absent timestamp
  // is not an error.
  if (!st.Active) return st;
  auto since = parseTimestamp(valueOf(found, "ActiveEnterTimestamp"));
  if (!since) return base::Fail(since.error());
  st.Since = *since;
  return st;
}

base::Result<UnitStatus> Systemctl::Status(std::stop_token stop, const std::string& unit) {
  // --timestamp=unix makes systemctl print ActiveEnterTimestamp as "@SECONDS", the form
  // parseTimestamp reads.
  const std::vector<std::string> args = {"show", unit, "--timestamp=unix", "-p", "LoadState", "-p", "ActiveState",
                                         "-p", "ActiveEnterTimestamp"};
  exec::Outcome outcome = exec::Run(std::move(stop), "systemctl", args, {exec::kSystemctlTimeLimit});
  if (outcome.failure) return base::Fail(outcome.failure->Wrap("systemctl show " + unit));
  return parseStatus(outcome.out);
}

base::Status Systemctl::Restart(std::stop_token stop, const std::string& unit) {
  const exec::Limits limits{.time = exec::kSystemctlTimeLimit, .tail = kRestartOutputTail};
  exec::Outcome outcome = exec::Run(std::move(stop), "systemctl", {"restart", unit}, limits);
  if (!outcome.failure) return base::Ok();
  // What systemctl said, both streams, as the administrator would see it;
  // its reason stands at the end.
  const std::string said(lastBytes(base::TrimSpace(outcome.out + outcome.err), kRestartOutputTail));
  return base::Failf("systemctl restart {}: {}: {}", unit, outcome.failure->Message(), said);
}

}  // namespace korvane::services
