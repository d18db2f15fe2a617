#include "watcher/watcher.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/loop.h"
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

// The guest number of a task that names a guest the way Proxmox VE does:
// a number in its range on a node with a proper name. Anything else would
// turn into another path in requests and commands.
base::Result<int64_t> taskGuest(const proxmox::Task& task) {
  auto vmid = task.VMID();
  if (!vmid) return base::Failf("aufgabe {} hat keine auswertbare vmid {}", task.Type, base::Quote(task.ID));
  if (!proxmox::ValidNodeName(task.Node)) {
    return base::Failf("aufgabe {} hat keinen auswertbaren node {}", task.Type, base::Quote(task.Node));
  }
  return *vmid;
}

}  // namespace

Watcher::Watcher(const config::Config& cfg, proxmox::Client& client, logging::Logger log, State state)
    : cfg_(cfg), client_(client), log_(std::move(log)), state_(std::move(state)),
      reconciler_(cfg.ReconcileInterval ? cfg.ReconcileInterval->Value : config::kDefaultReconcileInterval),
      journal_(JournalPathBeside(cfg.StateFile)) {}

base::Result<std::unique_ptr<Watcher>> New(const config::Config& cfg, proxmox::Client& client,
                                           logging::Logger log) {
  auto state = LoadState(cfg.StateFile);
  if (!state) return base::Fail(state.error());
  return std::make_unique<Watcher>(cfg, client, std::move(log), std::move(*state));
}

base::Status Watcher::Run(std::stop_token stop) {
  const std::string scope = cfg_.RestrictedToOwnNode() ? "nur node " + cfg_.Node : "ganzer cluster";
  log_.Info("beobachtung gestartet",
            {{"modus", cfg_.Mode}, {"umfang", scope}, {"intervall", cfg_.PollInterval}, {"regeln", modes()}});
  base::RunEvery(std::move(stop), cfg_.PollInterval, [this](std::stop_token s) {
    // A poll cut short by the stop failed only because of the stop (its
    // requests aborted, its pvesh killed): that is the service ending, not a fault.
    auto polled = Tick(s);
    if (!polled && !s.stop_requested()) {
      log_.Error("durchlauf fehlgeschlagen", {{"fehler", polled.error()}});
    }
    if (metrics_) {
      metrics_->Polled(polled.has_value());
      metrics_->Write();
    }
  });
  return base::Ok();
}

void Watcher::SetMetrics(std::shared_ptr<metrics::Metrics> figures) {
  metrics_ = std::move(figures);
  if (!metrics_) return;
  std::vector<std::string> types;
  for (const auto& [type, kind] : taskKinds()) types.push_back(type);
  metrics_->Expect(types, rules::Names());
}

Watcher::Poll::Poll(const logging::Logger& log, std::stop_token stop, int64_t mark)
    : log_(log), stop_(std::move(stop)), newest_(mark) {}

void Watcher::Poll::Succeeded(const proxmox::Task& task) { newest_ = std::max(newest_, task.EndTime); }

void Watcher::Poll::Failed(const proxmox::Task& task, const base::Error& error) {
  if (!stop_.stop_requested()) log_.Error("aufgabe nicht verarbeitet", {{"upid", task.UPID}, {"fehler", error}});
  if (earliestFailure_ == 0 || task.EndTime < earliestFailure_) earliestFailure_ = task.EndTime;
}

bool Watcher::Poll::PassedOver(const std::string& upid) const {
  return elsewhere_.contains(upid) && !here_.contains(upid);
}

int64_t Watcher::Poll::NewMark() const {
  // The mark stays just below the earliest failed task, so that it is tried again.
  if (earliestFailure_ > 0 && newest_ >= earliestFailure_) return earliestFailure_ - 1;
  return newest_;
}

base::Status Watcher::Tick(std::stop_token stop) {
  reconciler_.StartPoll();
  // The set of known guests starts with the first listing of the service.
  if (!state_.KnownGuests) {
    auto guests = client_.ListGuestRefs(stop);
    if (!guests) return base::Fail(guests.error());
    std::set<int64_t> known;
    for (const auto& g : usableGuests(std::move(*guests))) known.insert(g.VMID);
    state_.KnownGuests = std::move(known);
    knownChanged_ = true;
    reconciler_.Compared();  // the listing just taken is the baseline: nothing in it is new
  }

  auto tasks = client_.RecentTasks(stop, state_.LastEndTime);
  if (!tasks) return base::Fail(tasks.error());

  Poll poll(log_, stop, state_.LastEndTime);
  std::vector<const proxmox::Task*> clones;
  for (const auto& task : *tasks) {
    trackKnownGuests(task);
    if (!isNew(task)) continue;
    if (isClone(task.Type)) {
      // The own-node test applies to the new guest's node; a task that names
      // no usable guest is refused like any other.
      if (auto guest = taskGuest(task); !guest) {
        if (ownNode(task.Node)) poll.Failed(task, guest.error());
        continue;
      }
      clones.push_back(&task);
      continue;
    }
    if (!ownNode(task.Node)) continue;
    if (auto handled = handleTask(stop, task); handled) {
      poll.Succeeded(task);
    } else {
      poll.Failed(task, handled.error());
    }
  }
  if (!clones.empty()) handleClones(poll, clones);
  // A guest list that cannot be read is reported after the state is saved.
  const base::Status reconciled = reconcile(stop);

  const int64_t newest = poll.NewMark();
  const bool markMoves = newest > state_.LastEndTime;
  if (!markMoves && !knownChanged_) return reconciled;
  if (markMoves) state_.LastEndTime = newest;
  knownChanged_ = false;
  if (auto saved = state_.Save(cfg_.StateFile); !saved) return saved;
  return reconciled;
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
  auto vmid = taskGuest(task);
  if (!vmid) return;
  if (creates) {
    // Known once handled; until then only kept from the clones' new guests.
    reconciler_.TriedByTask(*vmid);
  } else {
    knownChanged_ |= state_.KnownGuests->erase(*vmid) > 0;
  }
}

base::Status Watcher::handleTask(std::stop_token stop, const proxmox::Task& task) {
  auto vmid = taskGuest(task);
  if (!vmid) return base::Fail(vmid.error());
  reconciler_.TriedByTask(*vmid);
  auto handled = handleGuest(stop, task, task.Node, taskKinds().at(task.Type), *vmid, std::nullopt);
  if (handled) knownChanged_ |= state_.KnownGuests->insert(*vmid).second;
  return handled;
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
  if (metrics_) {
    metrics_->TaskHandled(task.Type);
    if (*written > 0) metrics_->GuestAdjusted();
  }
  return base::Ok();
}

// Clone tasks are registered under the guest that was copied, so the new
// guest is found among the listed guests that are not known yet (Poll holds
// what each clone task came to). A clone task whose new guest lives on
// another node (with only_own_node) is passed over: it neither counts as done
// nor holds the mark.
void Watcher::handleClones(Poll& poll, const std::vector<const proxmox::Task*>& clones) {
  auto listed = client_.ListGuests(poll.Stop());
  if (!listed) {
    for (const auto* task : clones) poll.Failed(*task, listed.error());
    return;
  }
  const auto guests = usableGuests(std::move(*listed));
  forgetVanishedGuests(guests);
  for (const proxmox::Kind& kind : {proxmox::kQemu, proxmox::kLxc}) {
    std::vector<const proxmox::Task*> pending;
    for (const auto* task : clones) {
      if (taskKinds().at(task->Type) != kind) continue;
      if (!repeatResolvedClone(poll, *task, kind)) pending.push_back(task);
    }
    if (!pending.empty()) pairClones(poll, pending, cloneCandidates(guests, kind), kind);
  }
  for (const auto* task : clones) {
    if (!poll.PassedOver(task->UPID)) poll.Succeeded(*task);
  }
}

template <class G>
std::vector<G> Watcher::usableGuests(std::vector<G> guests) const {
  std::erase_if(guests, [this](const G& g) {
    if (proxmox::ValidNodeName(g.Node) && proxmox::ValidVMID(g.VMID)) return false;
    log_.Debug("gast mit ungültigem node oder vmid übergangen", {{"node", g.Node}, {"vmid", g.VMID}});
    return true;
  });
  return guests;
}

template std::vector<proxmox::Guest> Watcher::usableGuests(std::vector<proxmox::Guest>) const;
template std::vector<proxmox::GuestRef> Watcher::usableGuests(std::vector<proxmox::GuestRef>) const;

// Numbers that are gone leave the set, so that a reused number shows as new.
void Watcher::forgetVanishedGuests(const std::vector<proxmox::Guest>& guests) {
  std::set<int64_t> present;
  for (const auto& g : guests) present.insert(g.VMID);
  knownChanged_ |= std::erase_if(*state_.KnownGuests, [&](int64_t vmid) { return !present.contains(vmid); }) > 0;
}

// A clone task seen in an earlier poll (its mark was held back by a failure)
// handles the same guest again. False when the task is new to this process.
bool Watcher::repeatResolvedClone(Poll& poll, const proxmox::Task& task, const proxmox::Kind& kind) {
  auto it = resolvedClones_.find(task.UPID);
  if (it == resolvedClones_.end()) return false;
  const auto& [node, vmid] = it->second;
  if (!ownNode(node)) {
    poll.PassOver(task.UPID);
    return true;
  }
  poll.HandleHere(task.UPID);
  reconciler_.TriedByTask(vmid);
  if (auto handled = handleGuest(poll.Stop(), task, node, kind, vmid, std::nullopt); !handled) {
    poll.Failed(task, handled.error());
  }
  return true;
}

// The listed guests of the kind that are not known yet, by ascending number.
std::vector<const proxmox::Guest*> Watcher::cloneCandidates(const std::vector<proxmox::Guest>& guests,
                                                            const proxmox::Kind& kind) const {
  std::vector<const proxmox::Guest*> candidates;
  for (const auto& g : guests) {
    if (g.Kind == kind && !state_.KnownGuests->contains(g.VMID) && !reconciler_.TriedByTasks().contains(g.VMID)) {
      candidates.push_back(&g);
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) { return a->VMID < b->VMID; });
  return candidates;
}

// Pairs new guests with clone tasks, both in ascending order (guest numbers
// with task end times): the cluster hands out the lowest free number, so the
// earlier clone usually got the lower one. A guest that is still locked by a
// running clone is left for the poll in which its own task finishes.
//
// Surplus guests (more new guests than finished clone tasks, e.g. when a
// clone's task has already left the cluster's task list, or a guest came in
// by a way that leaves no task) are new guests all the same: each is handled
// under the latest clone task of the poll, so that a failure with one of
// them holds the mark below that task and the guest is tried again.
void Watcher::pairClones(Poll& poll, std::vector<const proxmox::Task*> pending,
                         const std::vector<const proxmox::Guest*>& candidates, const proxmox::Kind& kind) {
  std::stable_sort(pending.begin(), pending.end(), [](const auto* a, const auto* b) { return a->EndTime < b->EndTime; });
  size_t paired = 0;
  for (const auto* guest : candidates) {
    const proxmox::Task& task = *pending[std::min(paired, pending.size() - 1)];
    auto config = client_.GuestConfig(poll.Stop(), guest->Node, kind, guest->VMID);
    if (config && config->contains("lock")) {
      log_.Debug("gast noch gesperrt, später prüfen",
                 {{"node", guest->Node}, {"art", kind}, {"vmid", guest->VMID}, {"sperre", config->at("lock")}});
      continue;
    }
    ++paired;
    handleCloneGuest(poll, task, *guest, kind, std::move(config));
  }
  for (size_t i = paired; i < pending.size(); ++i) {
    log_.Warn("neuer gast des klons nicht gefunden", {{"upid", pending[i]->UPID}});
  }
}

// One new guest of a clone task; its configuration as read (or the error of reading it).
void Watcher::handleCloneGuest(Poll& poll, const proxmox::Task& task, const proxmox::Guest& guest,
                               const proxmox::Kind& kind, base::Result<proxmox::ConfigMap> config) {
  if (!ownNode(guest.Node)) {
    poll.PassOver(task.UPID);
    if (config) remember(task, guest);
    return;
  }
  poll.HandleHere(task.UPID);
  reconciler_.TriedByTask(guest.VMID);
  if (!config) {
    poll.Failed(task, config.error());
    return;
  }
  if (auto handled = handleGuest(poll.Stop(), task, guest.Node, kind, guest.VMID, std::move(*config)); !handled) {
    poll.Failed(task, handled.error());
    return;
  }
  remember(task, guest);
}

void Watcher::remember(const proxmox::Task& task, const proxmox::Guest& guest) {
  state_.KnownGuests->insert(guest.VMID);
  knownChanged_ = true;
  resolvedClones_[task.UPID] = {guest.Node, guest.VMID};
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
