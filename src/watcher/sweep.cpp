#include <fmt/format.h>

#include "config/config.h"
#include "watcher/watcher.h"

namespace korvane::watcher {

void logNotes(const logging::Logger& log, const std::vector<rules::Note>& notes) {
  logging::Batch batch(log);  // the notes come all at once: one write for them all
  for (const auto& note : notes) {
    if (note.Status == rules::kUebersprungen) {
      if (!log.Enabled(logging::Level::Debug)) continue;
      batch.Debug("regel greift nicht", {{"regel", note.Rule}, {"feld", note.Key}, {"grund", note.Context}});
      continue;
    }
    const char* msg = note.Status == rules::kGemeldet ? "würde ergänzt" : "wird ergänzt";
    batch.Info(msg, {{"regel", note.Rule}, {"feld", note.Key}, {"wert", note.Change}, {"herkunft", note.Context}});
  }
}

base::Result<int> Watcher::applyRules(std::stop_token stop, const std::string& node, const proxmox::Kind& kind,
                                      int64_t vmid, const logging::Logger& log) {
  if (auto set = rulesFor(node); !set) return base::Fail(set.error());
  auto config = client_.GuestConfig(stop, node, kind, vmid);
  if (!config) return base::Fail(config.error());
  return applyRulesTo(stop, node, kind, vmid, std::move(*config), log);
}

base::Result<int> Watcher::applyRulesTo(std::stop_token stop, const std::string& node, const proxmox::Kind& kind,
                                        int64_t vmid, proxmox::ConfigMap config, const logging::Logger& log) {
  auto set = rulesFor(node);
  if (!set) return base::Fail(set.error());
  // The digest of the configuration as read goes with the write, so the
  // cluster refuses it when someone changed the guest in between.
  std::optional<std::string> digest;
  if (auto it = config.find("digest"); it != config.end()) digest = it->second;

  rules::Plan plan = rules::NewPlan(node, kind, vmid, std::move(config), [this, &node](const std::string& storage) {
    return cfg_.ProfileFor(node, storage);
  });
  (*set)->Apply(plan);
  logNotes(log, plan.Notes());
  if (plan.Fields().empty()) return 0;

  proxmox::ConfigMap fields = plan.Fields();
  if (digest) fields["digest"] = *digest;
  if (auto written = client_.UpdateGuestConfig(stop, node, kind, vmid, fields); !written) {
    return base::Fail(written.error());
  }
  return static_cast<int>(plan.Fields().size());
}

base::Status Watcher::Sweep(std::stop_token stop) {
  auto listed = client_.ListGuests(stop);
  if (!listed) return base::Fail(listed.error());
  std::vector<proxmox::Guest> kept;
  for (auto& g : usableGuests(*listed)) {
    if (ownNode(g.Node)) kept.push_back(std::move(g));
  }
  log_.Info("durchlauf über alle vorhandenen gäste", {{"anzahl", kept.size()},
                                                       {"im cluster", listed->size()},
                                                       {"nur eigener node", cfg_.RestrictedToOwnNode()},
                                                       {"regeln", modes()}});
  size_t adjusted = 0, failedCount = 0;
  for (const auto& g : kept) {
    const logging::Logger log = log_.With({{"node", g.Node}, {"art", g.Kind}, {"vmid", g.VMID}, {"name", g.Name}});
    auto written = applyRules(stop, g.Node, g.Kind, g.VMID, log);
    if (!written) {
      log.Error("gast nicht angepasst", {{"fehler", written.error()}});
      ++failedCount;
    } else if (*written > 0) {
      ++adjusted;
    }
  }
  log_.Info("durchlauf abgeschlossen",
            {{"geprüft", kept.size()}, {"angepasst", adjusted}, {"fehlgeschlagen", failedCount}});
  if (failedCount > 0) {
    return base::Failf("{} von {} gästen konnten nicht angepasst werden", failedCount, kept.size());
  }
  return base::Ok();
}

}  // namespace korvane::watcher
