#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "watcher/watcher.h"

namespace korvane::watcher {

void logNotes(const logging::Logger& log, const std::vector<rules::Note>& notes) {
  logging::Batch batch(log);  // the notes come all at once: one write for them all
  for (const auto& note : notes) {
    if (note.Status == rules::NoteStatus::Skipped) {
      if (!log.Enabled(logging::Level::Debug)) continue;
      batch.Debug("regel greift nicht", {{"regel", note.Rule}, {"feld", note.Key}, {"grund", note.Context}});
      continue;
    }
    const char* msg = note.Status == rules::NoteStatus::Reported ? "würde ergänzt" : "wird ergänzt";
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
    if (metrics_ && !written.error().IsStopped()) metrics_->GuestWriteFailed();
    return base::Fail(written.error());
  }
  if (metrics_) {
    for (const auto& note : plan.Notes()) {
      if (note.Status == rules::NoteStatus::Written) metrics_->RuleChanged(note.Rule);
    }
  }
  recordWrite(plan, digest, log);
  return static_cast<int>(plan.Fields().size());
}

base::Status Watcher::Sweep(std::stop_token stop) {
  writer_ = kBySweep;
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
  // Every node's rule set is made here, before the workers start: from then
  // on they only read the cache.
  for (const auto& g : kept) (void)rulesFor(g.Node);

  size_t adjusted = 0, failedCount = 0;
  std::set<int64_t> handled;
  size_t index = 0;  // done sees the guests in list order
  sweepGuests(stop, kept, [&](const Swept& swept) {
    const int64_t vmid = kept[index++].VMID;
    if (!swept.written) {
      ++failedCount;
    } else {
      handled.insert(vmid);
      if (*swept.written > 0) ++adjusted;
    }
  });
  const base::Status remembered = rememberSwept(handled);
  log_.Info("durchlauf abgeschlossen",
            {{"geprüft", kept.size()}, {"angepasst", adjusted}, {"fehlgeschlagen", failedCount}});
  if (failedCount > 0) {
    return base::Failf("{} von {} gästen konnten nicht angepasst werden", failedCount, kept.size());
  }
  return remembered;
}

Watcher::Swept Watcher::sweepGuest(std::stop_token stop, const proxmox::Guest& g) {
  // The guest's lines are held back and written in one piece, in the order
  // of the guest list, whichever worker finished first.
  auto held = std::make_shared<logging::MemorySink>();
  const logging::Logger log =
      log_.Redirected(held).With({{"node", g.Node}, {"art", g.Kind}, {"vmid", g.VMID}, {"name", g.Name}});
  Swept swept{applyRules(stop, g.Node, g.Kind, g.VMID, log), {}};
  if (!swept.written) log.Error("gast nicht angepasst", {{"fehler", swept.written.error()}});
  swept.lines = held->Text();
  return swept;
}

// Up to sweep_parallel guests are worked on at once. What the workers share:
//  - the client: its calls may come from several threads (the REST client's
//    connections sit in a locked curl share, the local client starts one
//    pvesh per call);
//  - the configuration and the rule sets: only read (the rules cache is
//    filled before the workers start; a node whose rules fail is looked up
//    afresh, which only reads the configuration); each guest has a plan of
//    its own;
//  - the logger: each guest logs into a buffer of its own; only this thread
//    writes to the real sink, guest after guest in list order.
void Watcher::sweepGuests(std::stop_token stop, const std::vector<proxmox::Guest>& guests,
                          const std::function<void(const Swept&)>& done) {
  const size_t workers = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(cfg_.SweepParallel, 1)), guests.size());
  std::vector<std::optional<Swept>> results(guests.size());
  std::mutex mu;
  std::condition_variable finished;
  size_t next = 0;  // the next guest to start

  auto work = [&] {
    for (;;) {
      size_t index;
      {
        std::lock_guard lock(mu);
        // After a stop every guest still fails at once, as one after another
        // would: the client sends no request and starts no pvesh any more.
        if (next == guests.size()) break;
        index = next++;
      }
      Swept swept = sweepGuest(stop, guests[index]);
      std::lock_guard lock(mu);
      results[index] = std::move(swept);
      finished.notify_all();
    }
  };

  std::vector<std::jthread> pool;
  for (size_t i = 0; i < workers; ++i) pool.emplace_back(work);

  for (size_t index = 0; index < guests.size(); ++index) {
    std::optional<Swept> swept;
    {
      std::unique_lock lock(mu);
      finished.wait(lock, [&] { return results[index].has_value(); });
      swept = std::move(results[index]);
      results[index].reset();
    }
    log_.WriteRendered(swept->lines);
    done(*swept);
  }
}

}  // namespace korvane::watcher
