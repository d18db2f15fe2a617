/*
 * Each tick walks the configured units in order and asks systemd about each: an active unit that
 * has run for StableAfter has its counter reset, a failed one is restarted, and once the count
 * reaches RestartLimit one mail is sent and the unit is marked notified. The counters live in
 * state_, which the steps read and change; Tick saves them only when some step reports a change,
 * while publish hands them to the metrics after every pass. Outside enforce a crash is only logged
 * and nothing is counted. A mail that did not go out leaves the unit unmarked, so a later pass
 * sends it again.
 */
#include "services/monitor.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/loop.h"
#include "base/text.h"

namespace korvane::services {

namespace {

// Placeholders in order: unit, node, restart count, limit, unit again for the journalctl line, and
// StableAfter as a short duration; message passes its arguments in exactly this order.
constexpr const char* kBody =
    "Der Dienst {} auf dem Node {} ist abgestürzt und wurde\n"
    "bereits {}-mal neu gestartet. Damit ist die eingestellte Grenze ({})\n"
    "erreicht — korvane startet ihn nicht mehr von selbst.\n"
    "\n"
    "Ein Dienst, der so oft stirbt, hat eine Ursache, die ein Neustart nicht\n"
    "behebt. Ein Blick ins Journal des Nodes ist jetzt fällig:\n"
    "\n"
    "    journalctl -u {} --since \"-1 day\"\n"
    "\n"
    "Der Zähler fällt von selbst auf null zurück, sobald der Dienst wieder\n"
    "{} am Stück durchgelaufen ist.\n";

}  // namespace

Monitor::Monitor(Settings settings, std::string node, std::unique_ptr<Systemd> systemd,
                 std::unique_ptr<mail::Sender> sender, logging::Logger log, State loaded, Clock now)
    : settings_(std::move(settings)),
      node_(std::move(node)),
      systemd_(std::move(systemd)),
      mail_(std::move(sender)),
      log_(std::move(log)),
      state_(std::move(loaded)),
      now_(std::move(now)) {}

base::Result<std::unique_ptr<Monitor>> New(Settings settings, std::string node, const std::filesystem::path& statePath,
                                           std::unique_ptr<mail::Sender> sender, logging::Logger log) {
  auto loaded = loadState(statePath);
  if (!loaded) return base::Fail(loaded.error());
  // Uses the real systemctl and the default clock; tests build a Monitor directly to swap both.
  return std::make_unique<Monitor>(std::move(settings), std::move(node), std::make_unique<Systemctl>(),
                                   std::move(sender), std::move(log), std::move(*loaded));
}

void Monitor::Run(std::stop_token stop, base::Duration interval) {
  log_.Info("dienst-monitor gestartet", {{"node", node_},
                                         {"modus", settings_.Mode.Text()},
                                         {"units", settings_.Units},
                                         {"neustarts", settings_.RestartLimit},
                                         {"stabil ab", settings_.StableAfter},
                                         {"meldung", mail_->Describe()}});
  base::RunEvery(std::move(stop), interval, [this](std::stop_token s) { Tick(std::move(s)); });
}

void Monitor::Tick(std::stop_token stop) {
  bool changed = false;
  for (const auto& unit : settings_.Units) {
    const Step step = inspect(stop, unit);
    // A stop that cut systemctl off is no fault of the unit: the service ends without a word.
    if (!step.status && !step.status.error().IsStopped()) {
      log_.Error("dienst nicht geprüft", {{"unit", unit}, {"fehler", step.status.error()}});
    }
    // inspect has already run for this unit, so the short-circuit never skips a later unit.
    changed = changed || step.changed;
  }
  publish();
  // With no counter touched the file is left alone, though the metrics were still written.
  if (!changed) return;
  if (auto saved = state_.save(); !saved) log_.Error("zählerstand nicht gesichert", {{"fehler", saved.error()}});
}

void Monitor::publish() {
  if (!metrics_) return;
  std::vector<metrics::UnitFigures> units;
  for (const auto& unit : settings_.Units) {
    // Read without making an entry: the state file keeps only units that crashed.
    auto it = state_.Units.find(unit);
    // Units that never crashed report zero restarts and not notified.
    const UnitState counters = it == state_.Units.end() ? UnitState{} : it->second;
    units.push_back({unit, counters.Restarts, counters.Notified});
  }
  metrics_->Units(units);
  metrics_->Write();
}

Step Monitor::inspect(std::stop_token stop, const std::string& unit) {
  auto st = systemd_->Status(stop, unit);
  if (!st) return {false, base::Fail(st.error())};
  // A unit systemd does not know is an error of this pass but changes no counter.
  if (!st->Known) return {false, base::Fail("systemd kennt die unit nicht")};
  // The Step carries noteStable's bool as changed, so a reset gets saved.
  if (st->Active) return {noteStable(unit, st->Since)};
  if (st->Failed) return handleFailure(stop, unit);
  return {};  // starting, stopping, inactive: nothing to do yet
}

bool Monitor::noteStable(const std::string& unit, base::Time since) {
  const int64_t before = state_.restarts(unit);
  // A unit with no restarts has nothing to forget, so no log line and no write.
  if (before == 0) return false;
  const auto up = now_() - since;
  // With StableAfter at 24h, a unit up 23h59m keeps its count; at 24h00m it is reset.
  if (up < settings_.StableAfter) return false;
  log_.Info("dienst wieder stabil, zähler zurückgesetzt",
            {{"unit", unit},
             {"laufzeit", std::chrono::duration_cast<base::Duration>(std::chrono::floor<std::chrono::minutes>(up))},
             {"vorher", before}});
  state_.reset(unit);
  return true;
}

Step Monitor::handleFailure(std::stop_token stop, const std::string& unit) {
  const logging::Logger log = log_.With({{"unit", unit}});
  const int64_t restarts = state_.restarts(unit);
  // Report mode never restarts, counts or mails, so the count shown stays where enforce left it.
  if (!settings_.Mode.IsEnforce()) {
    log.Info("dienst ist abgestürzt, würde neu gestartet", {{"bisherige neustarts", restarts}});
    return {};
  }
  // With a limit of 3, counts 0, 1 and 2 lead to attempts 1, 2 and 3; at count 3 the monitor gives
  // up and Step.changed is true only if the mail was sent and the mark set.
  if (restarts >= settings_.RestartLimit) return {giveUp(stop, unit, restarts)};
  log.Warn("dienst ist abgestürzt, wird neu gestartet", {{"versuch", restarts + 1}, {"von", settings_.RestartLimit}});
  base::Status restarted = systemd_->Restart(stop, unit);
  state_.count(unit);  // a failed restart counts too, or a unit that never comes back is tried for ever
  return {true, std::move(restarted)};
}

bool Monitor::giveUp(std::stop_token stop, const std::string& unit, int64_t restarts) {
  const logging::Logger log = log_.With({{"unit", unit}, {"neustarts", restarts}});
  // Every pass over the limit comes here, so the mark keeps the mail to one.
  if (state_.notified(unit)) {
    log.Debug("dienst weiterhin abgestürzt, bereits gemeldet");
    return false;
  }
  log.Error("dienst bleibt abgestürzt, keine neustarts mehr", {{"grenze", settings_.RestartLimit}});
  const mail::Message msg = message(unit, restarts);
  if (auto sent = mail_->Send(std::move(stop), msg.Subject, msg.Body); !sent) {
    // Cut off by the stop, it goes out after the next start.
    if (!sent.error().IsStopped()) log.Error("meldung nicht verschickt", {{"fehler", sent.error()}});
    // Unmarked, the next pass that still finds the unit failed and over the limit tries the mail
    // again.
    return false;
  }
  state_.markNotified(unit);
  return true;
}

mail::Message Monitor::message(const std::string& unit, int64_t restarts) const {
  const std::string shown = base::SafeText(unit);  // no line end or escape sequence gets into the mail
  mail::Message msg{
      fmt::format("{}: {} ist {}-mal abgestürzt", node_, shown, restarts),
      fmt::format(kBody, shown, node_, restarts, settings_.RestartLimit, shown, base::ShortDuration(settings_.StableAfter)),
  };
  // The footer takes the current time from now_, so tests with a fixed clock get a fixed mail.
  mail::AddFooter(msg, node_, now_());
  return msg;
}

}  // namespace korvane::services
