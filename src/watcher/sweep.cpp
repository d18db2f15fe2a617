#include <algorithm>
#include <map>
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
  const size_t inCluster = listed->size();
  // The list is filtered where it lies: a cluster of many guests is held once.
  std::vector<proxmox::Guest> kept = usableGuests(std::move(*listed));
  std::erase_if(kept, [this](const proxmox::Guest& g) { return !ownNode(g.Node); });
  kept.shrink_to_fit();
  log_.Info("durchlauf über alle vorhandenen gäste", {{"anzahl", kept.size()},
                                                       {"im cluster", inCluster},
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

Watcher::Swept Watcher::sweepGuest(std::stop_token stop, const proxmox::Guest& g, bool holdLines) {
  // Held lines are written later in one piece, in the order of the guest
  // list, whichever worker finished first; one guest after another needs
  // no holding.
  std::shared_ptr<logging::MemorySink> held;
  if (holdLines) held = std::make_shared<logging::MemorySink>();
  const logging::Logger log = (held ? log_.Redirected(held) : log_)
                                  .With({{"node", g.Node}, {"art", g.Kind}, {"vmid", g.VMID}, {"name", g.Name}});
  Swept swept{applyRules(stop, g.Node, g.Kind, g.VMID, log), {}};
  if (!swept.written) log.Error("gast nicht angepasst", {{"fehler", swept.written.error()}});
  if (held) swept.lines = held->Text();
  return swept;
}

void Watcher::writeSwept(const Swept& swept, const std::function<void(const Swept&)>& done) {
  if (!swept.lines.empty()) log_.WriteRendered(swept.lines);
  done(swept);
}

// Up to sweep_parallel guests are worked on at once. What the workers share:
//  - the client: its calls may come from several threads (the REST client's
//    connections sit in a locked curl share, the local client starts one
//    pvesh per call);
//  - the configuration and the rule sets: only read (the rules cache is
//    filled before the workers start; a node whose rules fail is looked up
//    afresh, which only reads the configuration); each guest has a plan of
//    its own;
//  - the logger: each guest logs into a buffer of its own; one worker at a
//    time writes finished guests to the real sink, in list order.
// With one worker the guests are swept right here, one after another.
void Watcher::sweepGuests(std::stop_token stop, const std::vector<proxmox::Guest>& guests,
                          const std::function<void(const Swept&)>& done) {
  const size_t workers = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(cfg_.SweepParallel, 1)), guests.size());
  if (workers <= 1) {
    for (const proxmox::Guest& g : guests) writeSwept(sweepGuest(stop, g, false), done);
    return;
  }

  std::mutex mu;
  size_t next = 0;  // the next guest to start
  size_t nextToWrite = 0;
  bool writing = false;  // a worker is writing finished guests
  // Finished guests whose lines wait for an earlier guest; each leaves as
  // soon as it is written.
  std::map<size_t, Swept> waiting;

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
      Swept swept = sweepGuest(stop, guests[index], true);
      std::unique_lock lock(mu);
      waiting.emplace(index, std::move(swept));
      // The worker that is writing picks this guest up when its turn comes;
      // no one waits for a wake.
      if (writing) continue;
      writing = true;
      while (!waiting.empty() && waiting.begin()->first == nextToWrite) {
        auto turn = waiting.extract(waiting.begin());
        ++nextToWrite;
        lock.unlock();
        writeSwept(turn.mapped(), done);
        lock.lock();
      }
      writing = false;
    }
  };

  // This thread is one of the workers.
  std::vector<std::jthread> others;
  for (size_t i = 1; i < workers; ++i) others.emplace_back(work);
  work();
}

}  // namespace korvane::watcher
