#pragma once
// The watcher polls the cluster's recent tasks and brings every newly
// created, restored or cloned guest in line with its node's rules; Sweep
// does the same once for every existing guest.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/times.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "proxmox/client.h"
#include "rules/plan.h"
#include "rules/rules.h"
#include "watcher/journal.h"
#include "watcher/reconcile.h"
#include "watcher/state.h"

namespace korvane::config {
struct Config;
}

namespace korvane::watcher {

// The journal entry of a write that a plan made (by: kByWatcher or
// kBySweep), the digest being the one the write carried.
JournalEntry EntryOfWrite(const rules::Plan& plan, const std::optional<std::string>& digest, std::string_view by);

class Watcher {
 public:
  Watcher(const config::Config& cfg, proxmox::Client& client, logging::Logger log, State state);

  // The polling loop; returns when stop is requested.
  base::Status Run(std::stop_token stop);
  // One pass over every existing guest.
  base::Status Sweep(std::stop_token stop);

  // One tick of the loop: one poll (exposed for tests and benchmarks).
  base::Status Tick(std::stop_token stop);

  const State& state() const { return state_; }

  // Where the loop's figures go, written after every poll; none by default.
  void SetMetrics(std::shared_ptr<metrics::Metrics> figures);

 private:

  bool isNew(const proxmox::Task& task) const;
  bool ownNode(const std::string& node) const;
  base::Status handleTask(std::stop_token stop, const proxmox::Task& task);
  base::Status handleGuest(std::stop_token stop, const proxmox::Task& task, const std::string& node,
                           const proxmox::Kind& kind, int64_t vmid, std::optional<proxmox::ConfigMap> config);
  base::Result<const rules::Set*> rulesFor(const std::string& node);
  std::string modes();
  std::string nodesWithOwnRules() const;

  // One guest of a sweep: how many fields were written (or why none could
  // be), and its log lines, rendered but not yet written.
  struct Swept {
    base::Result<int> written;
    std::string lines;
  };
  // holdLines keeps the guest's lines in Swept::lines instead of writing them.
  Swept sweepGuest(std::stop_token stop, const proxmox::Guest& guest, bool holdLines);
  // Writes a guest's held lines, then tells done.
  void writeSwept(const Swept& swept, const std::function<void(const Swept&)>& done);
  // Sweeps the guests with up to sweep_parallel workers; done sees each
  // guest's outcome after its lines were written, in list order.
  void sweepGuests(std::stop_token stop, const std::vector<proxmox::Guest>& guests,
                   const std::function<void(const Swept&)>& done);

  base::Result<int> applyRules(std::stop_token stop, const std::string& node, const proxmox::Kind& kind,
                               int64_t vmid, const logging::Logger& log);
  base::Result<int> applyRulesTo(std::stop_token stop, const std::string& node, const proxmox::Kind& kind,
                                 int64_t vmid, proxmox::ConfigMap config, const logging::Logger& log);
  // Puts a write that succeeded into the journal; a journal that cannot be
  // written costs one error line, never the write.
  void recordWrite(const rules::Plan& plan, const std::optional<std::string>& digest, const logging::Logger& log);

  // What one poll came to: the newest end time handled, the earliest failure,
  // and which clone tasks had a new guest on this node or on another.
  class Poll {
   public:
    Poll(const logging::Logger& log, std::stop_token stop, int64_t mark);
    std::stop_token Stop() const { return stop_; }
    void Succeeded(const proxmox::Task& task);
    // Logs the failure (unless it comes from the stop) and holds the mark below the task.
    void Failed(const proxmox::Task& task, const base::Error& error);
    void HandleHere(const std::string& upid) { here_.insert(upid); }
    void PassOver(const std::string& upid) { elsewhere_.insert(upid); }
    // Whether every new guest of the clone task lives on another node.
    bool PassedOver(const std::string& upid) const;
    int64_t NewMark() const;

   private:
    const logging::Logger& log_;
    std::stop_token stop_;
    int64_t newest_;
    int64_t earliestFailure_ = 0;
    std::set<std::string> here_, elsewhere_;  // clone task UPIDs
  };

  // The guests whose node and number can go into a path; the others are
  // passed over with a Debug line. G is Guest or GuestRef.
  template <class G>
  std::vector<G> usableGuests(std::vector<G> guests) const;
  void trackKnownGuests(const proxmox::Task& task);
  void handleClones(Poll& poll, const std::vector<const proxmox::Task*>& clones);
  void forgetVanishedGuests(const std::vector<proxmox::Guest>& guests);
  bool repeatResolvedClone(Poll& poll, const proxmox::Task& task, const proxmox::Kind& kind);
  std::vector<const proxmox::Guest*> cloneCandidates(const std::vector<proxmox::Guest>& guests,
                                                     const proxmox::Kind& kind) const;
  void pairClones(Poll& poll, std::vector<const proxmox::Task*> pending,
                  const std::vector<const proxmox::Guest*>& candidates, const proxmox::Kind& kind);
  void handleCloneGuest(Poll& poll, const proxmox::Task& task, const proxmox::Guest& guest,
                        const proxmox::Kind& kind, base::Result<proxmox::ConfigMap> config);
  void remember(const proxmox::Task& task, const proxmox::Guest& guest);

  // The comparison with the guest list, when due (reconcile.cpp).
  base::Status reconcile(std::stop_token stop);
  bool handleUnknownGuest(std::stop_token stop, const proxmox::GuestRef& guest);
  base::Status rememberSwept(const std::set<int64_t>& handled) const;

  const config::Config& cfg_;
  proxmox::Client& client_;
  logging::Logger log_;
  State state_;
  std::map<std::string, rules::Set> rules_;
  // Clone tasks whose new guest was found, by UPID, so that a repeated task
  // (the mark held below it by a failure) handles the same guest again.
  std::map<std::string, std::pair<std::string, int64_t>> resolvedClones_;
  bool knownChanged_ = false;
  Reconciler reconciler_;
  std::shared_ptr<metrics::Metrics> metrics_;
  Journal journal_;
  // Who the journal names for the writes: the loop, or a sweep once Sweep runs.
  std::string_view writer_ = kByWatcher;
};

// Loads the state file and makes the watcher.
base::Result<std::unique_ptr<Watcher>> New(const config::Config& cfg, proxmox::Client& client,
                                           logging::Logger log);

// One log line per note of a plan.
void logNotes(const logging::Logger& log, const std::vector<rules::Note>& notes);

}  // namespace korvane::watcher
