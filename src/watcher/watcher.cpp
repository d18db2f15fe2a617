#include "watcher/watcher.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/stop.h"
#include "config/config.h"

namespace korvane::watcher {
namespace {

// Task types that bring a guest into being, with the kind of that guest.
const std::map<std::string, proxmox::Kind>& taskKinds() {
  static const std::map<std::string, proxmox::Kind> kinds = {
      {"qmcreate", proxmox::kQemu}, {"qmrestore", proxmox::kQemu}, {"qmclone", proxmox::kQemu},
      {"vzcreate", proxmox::kLxc},  {"vzrestore", proxmox::kLxc},  {"vzclone", proxmox::kLxc},
  };
  return kinds;
}

bool isClone(const std::string& type) { return type == "qmclone" || type == "vzclone"; }

bool isDestroy(const std::string& type) { return type == "qmdestroy" || type == "vzdestroy"; }

base::Error unreadableVMID(const proxmox::Task& task) {
  return base::Error(fmt::format("aufgabe {} hat keine auswertbare vmid {}", task.Type, base::Quote(task.ID)));
}

}  // namespace

Watcher::Watcher(const config::Config& cfg, proxmox::Client& client, logging::Logger log, State state)
    : cfg_(cfg), client_(client), log_(std::move(log)), state_(std::move(state)) {}

base::Result<std::unique_ptr<Watcher>> New(const config::Config& cfg, proxmox::Client& client,
                                           logging::Logger log) {
  auto state = LoadState(cfg.StateFile);
  if (!state) return base::Fail(state.error());
  return std::make_unique<Watcher>(cfg, client, std::move(log), std::move(*state));
}

base::Status Watcher::Run(std::stop_token stop) {
  base::Ticker ticker(cfg_.PollInterval);
  const std::string scope = cfg_.RestrictedToOwnNode() ? "nur node " + cfg_.Node : "ganzer cluster";
  log_.Info("beobachtung gestartet",
            {{"modus", cfg_.Mode}, {"umfang", scope}, {"intervall", cfg_.PollInterval}, {"regeln", modes()}});
  for (;;) {
    if (auto polled = checkOnce(stop); !polled) {
      log_.Error("durchlauf fehlgeschlagen", {{"fehler", polled.error()}});
    }
    if (!ticker.Wait(stop)) return base::Ok();
  }
}

base::Status Watcher::checkOnce(std::stop_token stop) {
  // The set of known guests starts with the first listing of the service.
  if (!state_.KnownGuests) {
    auto guests = client_.ListGuests(stop);
    if (!guests) return base::Fail(guests.error());
    std::set<int64_t> known;
    for (const auto& g : *guests) known.insert(g.VMID);
    state_.KnownGuests = std::move(known);
    knownChanged_ = true;
  }

  auto tasks = client_.RecentTasks(stop, state_.LastEndTime);
  if (!tasks) return base::Fail(tasks.error());

  int64_t newest = state_.LastEndTime;
  int64_t earliestFailure = 0;
  auto failed = [&](const proxmox::Task& task, const base::Error& error) {
    log_.Error("aufgabe nicht verarbeitet", {{"upid", task.UPID}, {"fehler", error}});
    if (earliestFailure == 0 || task.EndTime < earliestFailure) earliestFailure = task.EndTime;
  };
  auto succeeded = [&](const proxmox::Task& task) { newest = std::max(newest, task.EndTime); };

  std::vector<const proxmox::Task*> clones;
  for (const auto& task : *tasks) {
    trackKnownGuests(task);
    if (!isNew(task)) continue;
    if (isClone(task.Type)) {
      // The own-node test applies to the new guest's node; a task that names
      // no readable guest is refused like any other.
      if (!task.VMID()) {
        if (ownNode(task.Node)) failed(task, unreadableVMID(task));
        continue;
      }
      clones.push_back(&task);
      continue;
    }
    if (!ownNode(task.Node)) continue;
    if (auto handled = handleTask(stop, task); handled) {
      succeeded(task);
    } else {
      failed(task, handled.error());
    }
  }
  if (!clones.empty()) {
    std::set<std::string> passedOver;
    if (auto resolved = resolveClones(stop, clones, earliestFailure, passedOver); !resolved) {
      for (const auto* task : clones) failed(*task, resolved.error());
    }
    // A failed clone holds the mark below itself through earliestFailure; a
    // clone whose new guest lives on another node does not move it.
    for (const auto* task : clones) {
      if (!passedOver.contains(task->UPID)) succeeded(*task);
    }
  }

  if (earliestFailure > 0 && newest >= earliestFailure) newest = earliestFailure - 1;
  const bool markMoves = newest > state_.LastEndTime;
  if (!markMoves && !knownChanged_) return base::Ok();
  if (markMoves) state_.LastEndTime = newest;
  knownChanged_ = false;
  return state_.Save(cfg_.StateFile);
}

bool Watcher::isNew(const proxmox::Task& task) const {
  return task.Finished() && taskKinds().contains(task.Type) && task.EndTime > state_.LastEndTime;
}

bool Watcher::ownNode(const std::string& node) const {
  return !cfg_.RestrictedToOwnNode() || node == cfg_.Node;
}

void Watcher::trackKnownGuests(const proxmox::Task& task) {
  if (!state_.KnownGuests || !task.Finished() || task.EndTime <= state_.LastEndTime) return;
  const bool creates = taskKinds().contains(task.Type) && !isClone(task.Type);
  if (!creates && !isDestroy(task.Type)) return;
  auto vmid = task.VMID();
  if (!vmid) return;
  if (creates) {
    knownChanged_ |= state_.KnownGuests->insert(*vmid).second;
  } else {
    knownChanged_ |= state_.KnownGuests->erase(*vmid) > 0;
  }
}

base::Status Watcher::handleTask(std::stop_token stop, const proxmox::Task& task) {
  auto vmid = task.VMID();
  if (!vmid) return base::Fail(unreadableVMID(task));
  return handleGuest(stop, task, task.Node, taskKinds().at(task.Type), *vmid, std::nullopt);
}

base::Status Watcher::handleGuest(std::stop_token stop, const proxmox::Task& task, const std::string& node,
                                  const proxmox::Kind& kind, int64_t vmid,
                                  std::optional<proxmox::ConfigMap> config) {
  const logging::Logger log = log_.With({{"node", node}, {"art", kind}, {"vmid", vmid}, {"aufgabe", task.Type}});
  log.Info("gast fertiggestellt, regeln werden geprüft");
  auto written = config ? applyRulesTo(stop, node, kind, vmid, std::move(*config), log)
                        : applyRules(stop, node, kind, vmid, log);
  if (!written) return base::Fail(written.error());
  if (*written > 0) {
    log.Info("konfiguration ergänzt", {{"felder", *written}});
  } else {
    log.Info("nichts zu ergänzen");
  }
  return base::Ok();
}

// Finds the new guests of the clone tasks of this poll. A clone task carries
// the number of the guest that was copied, so the new guest is a listed guest
// of the same kind that is not known yet; one that is still locked by a
// running clone is left for the poll in which its own task finishes. Clone
// tasks whose new guests all live on other nodes (with only_own_node) end up
// in passedOver.
base::Status Watcher::resolveClones(std::stop_token stop, const std::vector<const proxmox::Task*>& clones,
                                    int64_t& earliestFailure, std::set<std::string>& passedOver) {
  auto guests = client_.ListGuests(stop);
  if (!guests) return base::Fail(guests.error());

  // Numbers that are gone leave the set, so that a reused number shows as new.
  std::set<int64_t> present;
  for (const auto& g : *guests) present.insert(g.VMID);
  auto& known = *state_.KnownGuests;
  knownChanged_ |= std::erase_if(known, [&](int64_t vmid) { return !present.contains(vmid); }) > 0;

  auto fail = [&](const proxmox::Task& task, const base::Error& error) {
    log_.Error("aufgabe nicht verarbeitet", {{"upid", task.UPID}, {"fehler", error}});
    if (earliestFailure == 0 || task.EndTime < earliestFailure) earliestFailure = task.EndTime;
  };
  std::set<std::string> own, foreign;  // UPIDs with a new guest on this node / on another

  for (const proxmox::Kind& kind : {proxmox::kQemu, proxmox::kLxc}) {
    std::vector<const proxmox::Task*> pending;
    for (const auto* task : clones) {
      if (taskKinds().at(task->Type) != kind) continue;
      if (auto it = resolvedClones_.find(task->UPID); it != resolvedClones_.end()) {
        // Seen before (the mark was held back): the same guest again.
        const auto& [node, vmid] = it->second;
        if (!ownNode(node)) {
          foreign.insert(task->UPID);
          continue;
        }
        own.insert(task->UPID);
        if (auto handled = handleGuest(stop, *task, node, kind, vmid, std::nullopt); !handled) {
          fail(*task, handled.error());
        }
        continue;
      }
      pending.push_back(task);
    }
    if (pending.empty()) continue;
    std::stable_sort(pending.begin(), pending.end(),
                     [](const auto* a, const auto* b) { return a->EndTime < b->EndTime; });

    std::vector<const proxmox::Guest*> candidates;
    for (const auto& g : *guests) {
      if (g.Kind == kind && !known.contains(g.VMID)) candidates.push_back(&g);
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const auto* a, const auto* b) { return a->VMID < b->VMID; });

    size_t paired = 0;
    for (const auto* guest : candidates) {
      const proxmox::Task& task = *pending[std::min(paired, pending.size() - 1)];
      auto config = client_.GuestConfig(stop, guest->Node, kind, guest->VMID);
      if (config && config->contains("lock")) {
        log_.Debug("gast noch gesperrt, später prüfen",
                   {{"node", guest->Node}, {"art", kind}, {"vmid", guest->VMID}, {"sperre", config->at("lock")}});
        continue;
      }
      ++paired;
      if (!ownNode(guest->Node)) {
        foreign.insert(task.UPID);
        if (config) {
          known.insert(guest->VMID);
          knownChanged_ = true;
          resolvedClones_[task.UPID] = {guest->Node, guest->VMID};
        }
        continue;
      }
      own.insert(task.UPID);
      if (!config) {
        fail(task, config.error());
        continue;
      }
      if (auto handled = handleGuest(stop, task, guest->Node, kind, guest->VMID, std::move(*config)); !handled) {
        fail(task, handled.error());
        continue;
      }
      known.insert(guest->VMID);
      knownChanged_ = true;
      resolvedClones_[task.UPID] = {guest->Node, guest->VMID};
    }
    for (size_t i = paired; i < pending.size(); ++i) {
      log_.Warn("neuer gast des klons nicht gefunden", {{"upid", pending[i]->UPID}});
    }
  }
  for (const auto& upid : foreign) {
    if (!own.contains(upid)) passedOver.insert(upid);
  }
  return base::Ok();
}

base::Result<const rules::Set*> Watcher::rulesFor(const std::string& node) {
  if (auto it = rules_.find(node); it != rules_.end()) return &it->second;
  auto set = cfg_.RulesFor(node);
  if (!set) return base::Fail(set.error());
  return &rules_.emplace(node, std::move(*set)).first->second;
}

std::string Watcher::modes() {
  auto set = rulesFor(cfg_.Node);
  if (!set) return "nicht ermittelbar: " + set.error().Message();
  std::string text = (*set)->Modes();
  if (auto others = nodesWithOwnRules(); !others.empty()) text += " (eigene regeln: " + others + ")";
  return text;
}

std::string Watcher::nodesWithOwnRules() const {
  std::string text;
  for (const auto& [name, settings] : cfg_.Nodes) {  // a std::map walks in byte order
    if (name == cfg_.Node || settings.Rules.empty()) continue;
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

}  // namespace korvane::watcher
