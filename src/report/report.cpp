#include "report/report.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "advice/render.h"
#include "base/loop.h"

namespace korvane::report {

namespace {

constexpr const char* kClosing =
    "\nNachsehen lässt sich das jederzeit auf dem Node:\n\n    korvane -check\n\n"
    "Wer einen dieser Punkte bewusst so lassen will, schaltet die zugehörige\n"
    "Prüfung unter \"advice:\" ab — dann steht sie auch hier nicht mehr.\n";

}  // namespace

Reporter::Reporter(Settings settings, std::string node, advice::Set checks, proxmox::Cluster& cluster,
                   std::unique_ptr<mail::Sender> sender, logging::Logger log, State loaded, Clock now)
    : settings_(std::move(settings)),
      node_(std::move(node)),
      checks_(std::move(checks)),
      cluster_(cluster),
      mail_(std::move(sender)),
      log_(std::move(log)),
      state_(std::move(loaded)),
      now_(std::move(now)) {}

base::Result<std::unique_ptr<Reporter>> New(Settings settings, std::string ownNode,
                                            const std::filesystem::path& statePath, advice::Set checks,
                                            proxmox::Cluster& cluster, std::unique_ptr<mail::Sender> sender,
                                            logging::Logger log, Reporter::Clock now) {
  auto loaded = loadState(statePath);
  if (!loaded) return base::Fail(loaded.error());
  return std::make_unique<Reporter>(std::move(settings), std::move(ownNode), std::move(checks), cluster,
                                    std::move(sender), std::move(log), std::move(*loaded), std::move(now));
}

bool Reporter::Responsible() const { return settings_.Node == node_; }

void Reporter::Run(std::stop_token stop, base::Duration interval) {
  log_.Info("bericht eingerichtet", {{"node", node_},
                                     {"modus", settings_.Mode.Text()},
                                     {"abstand", settings_.Every},
                                     {"prüfungen", checks_.Modes()},
                                     {"versand", mail_->Describe()}});
  base::RunEvery(std::move(stop), interval, [this](std::stop_token s) { Tick(std::move(s)); });
}

void Reporter::SetMetrics(std::shared_ptr<metrics::Metrics> figures) {
  metrics_ = std::move(figures);
  if (auto last = state_.lastSent(); metrics_ && last) metrics_->ReportSent(*last);
}

void Reporter::Tick(std::stop_token stop) {
  if (!due()) return;
  advice::Outcome outcome = checks_.Run(stop, cluster_);
  for (const auto& error : outcome.Errors) {
    // A check that the stop cut off did not fail: the service ends without a word.
    if (!error.IsStopped()) log_.Error("prüfung im bericht fehlgeschlagen", {{"fehler", error}});
  }
  // A run the stop cut off is no report, whatever its checks returned: it
  // sends nothing and stores nothing, so the report stays due for the next start.
  if (stop.stop_requested()) return;
  // A failed check leaves the report due: the next tick runs every check again.
  if (outcome.Errors.empty()) {
    if (!outcome.Findings.empty()) {
      send(stop, outcome.Findings);
    } else {
      log_.Info("bericht fällig, nichts zu melden");
      markDone();
    }
  }
  publish(outcome);
}

void Reporter::publish(const advice::Outcome& outcome) {
  if (!metrics_) return;
  std::vector<metrics::CheckFigures> figures;
  for (const auto& check : checks_.Checks()) {
    if (check->Mode().IsOff()) continue;
    metrics::CheckFigures f;
    f.Check = check->Name();
    for (const auto& failure : outcome.Failures) f.Failed |= failure.Check == check->Name();
    for (const auto& finding : outcome.Findings) {
      if (finding.Check != check->Name()) continue;
      ++(finding.Severity == advice::Severity::Critical ? f.Critical : f.Warning);
    }
    figures.push_back(std::move(f));
  }
  metrics_->ChecksRan(figures);
  if (auto last = state_.lastSent()) metrics_->ReportSent(*last);
  metrics_->Write();
}

bool Reporter::due() const {
  auto last = state_.lastSent();
  if (!last) return true;
  auto since = now_() - *last;
  // A time further ahead than one interval was stored under a wrong clock;
  // waiting for it could hold the report back for years.
  return since >= settings_.Every || -since > settings_.Every;
}

void Reporter::send(std::stop_token stop, const std::vector<advice::Finding>& findings) {
  const logging::Logger log = log_.With({{"befunde", findings.size()}});
  if (!settings_.Mode.IsEnforce()) {
    logFindings(findings);
    markDone();
    return;
  }
  const mail::Message msg = message(findings);
  if (auto sent = mail_->Send(stop, msg.Subject, msg.Body); !sent) {
    // Cut off by the stop, the report stays due for the next start.
    if (!sent.error().IsStopped()) log.Error("bericht nicht verschickt", {{"fehler", sent.error()}});
    return;
  }
  // Nothing went out, so the findings must reach the log.
  if (!mail_->Delivers()) logFindings(findings);
  log.Info("bericht verschickt", {{"an", mail_->Describe()}});
  markDone();
}

void Reporter::logFindings(const std::vector<advice::Finding>& findings) const {
  const logging::Logger log = log_.With({{"befunde", findings.size()}});
  for (const auto& finding : findings) {
    log.Info("im bericht", {{"prüfung", finding.Check}, {"betrifft", finding.Subject}});
  }
}

void Reporter::markDone() {
  state_.setLastSent(now_());
  if (auto saved = state_.save(); !saved) {
    log_.Error("zeitpunkt des berichts nicht gesichert", {{"fehler", saved.error()}});
  }
}

mail::Message Reporter::message(const std::vector<advice::Finding>& findings) const {
  mail::Message msg;
  msg.Subject = fmt::format("{}: korvane meldet {} Befund(e)", node_, findings.size());
  msg.Body = fmt::format("Der regelmäßige Blick auf den Cluster hat {} Punkt(e) gefunden.\n", findings.size());
  msg.Body += "Geändert wurde nichts — das hier sind Empfehlungen.\n";
  msg.Body += advice::RenderGroups(findings, advice::Heading::Underlined);
  msg.Body += kClosing;
  mail::AddFooter(msg, node_, now_());
  return msg;
}

}  // namespace korvane::report
