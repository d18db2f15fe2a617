// backup_coverage: every guest should be in a live backup job, unless the
// administrator exempted it; and the exemptions should name existing guests.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "advice/checks.h"

namespace korvane::advice {

namespace {

const char* const kMissingWhy = "Kein Sicherungsauftrag erfasst diesen Gast. Geht der Speicher verloren, ist er weg.";
const char* const kMissingAction =
    "Unter Rechenzentrum → Backup einem Auftrag hinzufügen. Braucht der Gast bewusst keine Sicherung, gehört seine "
    "VMID unter advice.backup_coverage.ignore.";
const char* const kStaleWhy =
    "Proxmox vergibt gelöschte Nummern wieder. Der Eintrag würde dann einen neuen Gast von der Prüfung ausnehmen, "
    "ohne dass es jemand bemerkt.";
const char* const kStaleAction = "Eintrag unter advice.backup_coverage.ignore entfernen.";

// Every finding of a kind has the same check, Why and Action, so Group folds all missing guests
// into one group and all stale entries into another.
const FindingKind kMissing{kMissingWhy, kMissingAction, Severity::Warning};
const FindingKind kStale{kStaleWhy, kStaleAction, Severity::Warning};

std::set<int64_t> ignored(const std::vector<int64_t>& vmids) { return {vmids.begin(), vmids.end()}; }

std::vector<int64_t> sortedVMIDs(std::vector<int64_t> vmids) {
  std::sort(vmids.begin(), vmids.end());
  return vmids;
}

// The first entry per VMID.
std::map<int64_t, const proxmox::Guest*> byVMID(const std::vector<proxmox::Guest>& guests) {
  std::map<int64_t, const proxmox::Guest*> index;
  // emplace leaves an existing key alone, so a duplicate VMID keeps its first guest; the pointers
  // point into guests, which must outlive the map.
  for (const proxmox::Guest& g : guests) index.emplace(g.VMID, &g);
  return index;
}

// A job's selection and whether it runs, each read once per check.
struct JobSelection {
  proxmox::BackupSelection selection;
  bool enabled = true;
};

std::vector<JobSelection> selections(const std::vector<proxmox::BackupJob>& jobs) {
  std::vector<JobSelection> out;
  out.reserve(jobs.size());
  // Selection and IsEnabled are called once per job here, not once per guest in the loop below.
  for (const proxmox::BackupJob& job : jobs) out.push_back({job.Selection(), job.IsEnabled()});
  return out;
}

// Proxmox VE counts a guest as covered by any job, also one switched off:
// these guests are selected by switched-off jobs only. Ascending, each once.
// A stop ends the pass early; the caller must not use what it returns then.
std::vector<const proxmox::Guest*> onlyInDisabledJobs(const std::stop_token& stop,
                                                      const std::map<int64_t, const proxmox::Guest*>& guests,
                                                      const std::vector<proxmox::BackupJob>& jobs) {
  const std::vector<JobSelection> decided = selections(jobs);
  std::vector<const proxmox::Guest*> out;
  for (const auto& [vmid, guest] : guests) {
    if (stop.stop_requested()) break;
    bool disabled = false;
    bool enabled = false;
    for (const JobSelection& job : decided) {
      // A guest is returned only when some job selects it and every job selecting it is off; a
      // guest picked by one disabled and one enabled job, or by no job, is left out.
      if (!job.selection.Selects(*guest)) continue;
      (job.enabled ? enabled : disabled) = true;
    }
    if (disabled && !enabled) out.push_back(guest);
  }
  return out;
}

}  // namespace

namespace detail {

BackupCoverage::BackupCoverage() : Declared("backup_coverage") {}

Questions BackupCoverage::Asks() const { return {.NotBackedUp = true, .ListGuests = true, .BackupJobs = true}; }

base::Result<std::vector<Finding>> BackupCoverage::Run(std::stop_token stop, proxmox::Cluster& cluster) const {
  // The three questions are asked in this order, and the first that fails ends the check with its
  // error.
  auto missing = cluster.NotBackedUp(stop);
  if (!missing) return base::Fail(missing.error());
  auto guests = cluster.ListGuests(stop);
  if (!guests) return base::Fail(guests.error());
  auto jobs = cluster.BackupJobs(stop);
  if (!jobs) return base::Fail(jobs.error());

  const auto index = byVMID(*guests);
  const auto skip = ignored(Ignore);
  std::vector<Finding> out;
  auto add = [&](const proxmox::Guest& guest, const proxmox::Guest& full) {
    out.push_back(makeFinding(name, describe(guest, full), kMissing, guestObject(guest.VMID, full.Node)));
  };
  // listed holds every VMID the cluster reported as not backed up, ignored ones too, so the second
  // pass never repeats a guest already handled or skipped.
  std::set<int64_t> listed;
  for (const proxmox::Guest& guest : *missing) {
    if (stop.stop_requested()) return base::Fail(cutOff());
    listed.insert(guest.VMID);
    if (skip.contains(guest.VMID)) continue;
    auto it = index.find(guest.VMID);
    // A guest missing from the guest list is described from its entry alone and gets an empty
    // node.
    add(guest, it == index.end() ? proxmox::Guest{} : *it->second);
  }
  const auto disabledOnly = onlyInDisabledJobs(stop, index, *jobs);
  // This turns a cut-off pass into an error instead of partial findings.
  if (stop.stop_requested()) return base::Fail(cutOff());
  for (const proxmox::Guest* guest : disabledOnly) {
    if (listed.contains(guest->VMID) || skip.contains(guest->VMID)) continue;
    // These guests come from the guest list itself, so the entry and the full record are the same.
    add(*guest, *guest);
  }
  auto stale = staleIgnores(*guests);
  out.insert(out.end(), stale.begin(), stale.end());
  return out;
}

std::vector<Finding> BackupCoverage::staleIgnores(const std::vector<proxmox::Guest>& guests) const {
  std::vector<Finding> out;
  // Without an ignore list there can be no stale entries, so building the VMID set is skipped.
  if (Ignore.empty()) return out;
  std::set<int64_t> existing;
  for (const proxmox::Guest& g : guests) existing.insert(g.VMID);
  // Sorting a copy gives ascending findings; a VMID listed twice in Ignore and absent from the
  // guests gives two findings.
  for (int64_t vmid : sortedVMIDs(Ignore)) {
    if (existing.contains(vmid)) continue;
    out.push_back(makeFinding(name, fmt::format("VMID {} steht auf der Ignore-Liste, es gibt sie aber nicht mehr", vmid),
                              kStale, guestObject(vmid, "")));
  }
  return out;
}

}  // namespace detail
}  // namespace korvane::advice
