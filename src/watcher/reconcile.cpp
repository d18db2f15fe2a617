#include "watcher/reconcile.h"

#include <algorithm>
#include <utility>

#include "config/config.h"
#include "watcher/watcher.h"

namespace korvane::watcher {

Difference Compare(const std::vector<proxmox::GuestRef>& listed, const std::set<int64_t>& known,
                   const std::set<int64_t>& triedByTasks, const std::function<bool(const std::string&)>& ownNode) {
  Difference diff;
  // A sorted vector, as the guest list is read often and is long.
  std::vector<int64_t> present;
  present.reserve(listed.size());
  for (const auto& g : listed) {
    present.push_back(g.VMID);
    if (known.contains(g.VMID) || triedByTasks.contains(g.VMID) || !ownNode(g.Node)) continue;
    diff.Unknown.push_back(g);
  }
  std::sort(present.begin(), present.end());
  for (int64_t vmid : known) {
    if (!std::binary_search(present.begin(), present.end(), vmid)) diff.Gone.insert(vmid);
  }
  return diff;
}

Reconciler::Reconciler(base::Duration interval, Clock clock) : interval_(interval), clock_(std::move(clock)) {}

bool Reconciler::Due() const {
  if (interval_ <= base::Duration::zero()) return false;
  return !compared_ || clock_() - last_ >= interval_;
}

// After the tasks of a poll: the guests of the list that the watcher does not
// know get their rules, the known ones that are gone are forgotten (so that a
// reused number shows as new). A failed guest stays unknown and is tried at
// the next comparison. The error is that of reading the guest list; the
// comparison is then tried again at the next poll.
base::Status Watcher::reconcile(std::stop_token stop) {
  if (!state_.KnownGuests || !reconciler_.Due()) return base::Ok();
  auto listed = client_.ListGuestRefs(stop);
  if (!listed) return base::Fail(listed.error());
  reconciler_.Compared();

  const Difference diff = Compare(usableGuests(std::move(*listed)), *state_.KnownGuests, reconciler_.TriedByTasks(),
                                  [this](const std::string& node) { return ownNode(node); });
  for (int64_t vmid : diff.Gone) state_.KnownGuests->erase(vmid);
  size_t handled = 0;
  for (const auto& guest : diff.Unknown) {
    if (stop.stop_requested()) break;
    if (handleUnknownGuest(stop, guest)) ++handled;
  }
  if (handled > 0 || !diff.Gone.empty()) {
    knownChanged_ = true;
    log_.Info("abgleich mit der gästeliste", {{"neu", handled}, {"verschwunden", diff.Gone.size()}});
  }
  return base::Ok();
}

// One guest that no task brought to the watcher. A guest still locked (its
// clone or create runs) is left for its task or the next comparison. True
// when its rules were applied.
bool Watcher::handleUnknownGuest(std::stop_token stop, const proxmox::GuestRef& guest) {
  const logging::Logger log = log_.With({{"node", guest.Node}, {"art", guest.Kind}, {"vmid", guest.VMID}});
  auto config = client_.GuestConfig(stop, guest.Node, guest.Kind, guest.VMID);
  if (config && config->contains("lock")) {
    log.Debug("gast noch gesperrt, später prüfen", {{"sperre", config->at("lock")}});
    return false;
  }
  log.Info("gast ohne erfasste aufgabe gefunden, regeln werden geprüft");
  base::Result<int> written = config ? applyRulesTo(stop, guest.Node, guest.Kind, guest.VMID, std::move(*config), log)
                                     : base::Result<int>(base::Fail(config.error()));
  if (!written) {
    if (!stop.stop_requested()) log.Error("gast nicht angepasst", {{"fehler", written.error()}});
    return false;
  }
  if (*written > 0) {
    log.Info("konfiguration ergänzt", {{"felder", *written}});
  } else {
    log.Info("nichts zu ergänzen");
  }
  state_.KnownGuests->insert(guest.VMID);
  return true;
}

// The guests a sweep handled become known, so that the next comparison does
// not handle them again. Only a state file that already keeps the known set
// takes them: without one the service's first poll takes its baseline from
// the guest list anyway. The file is read afresh, as a running service may
// have saved it since the sweep began; its mark is kept as it is.
base::Status Watcher::rememberSwept(const std::set<int64_t>& handled) const {
  if (handled.empty() || !state_.KnownGuests) return base::Ok();
  auto current = LoadState(cfg_.StateFile);
  if (!current) return base::Fail(current.error());
  if (!current->KnownGuests) return base::Ok();
  const size_t before = current->KnownGuests->size();
  current->KnownGuests->insert(handled.begin(), handled.end());
  if (current->KnownGuests->size() == before) return base::Ok();
  return current->Save(cfg_.StateFile);
}

}  // namespace korvane::watcher
