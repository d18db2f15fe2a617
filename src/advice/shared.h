#pragma once
// What the checks of one run share: a memo of the cluster's answers, and a
// warm-up that fetches the questions of the enabled checks into it, several
// at once. Internal to the advice module.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "advice/checks.h"
#include "base/error.h"
#include "proxmox/client.h"

namespace korvane::advice {

// A cluster that asks each distinct question (operation and arguments) of the
// cluster behind it once and hands every asker the same answer or error. A
// second asker of a question in flight waits for the first. Lives for one run:
// it never forgets, so a later run must not see its answers.
class Memo final : public proxmox::Cluster {
 public:
  explicit Memo(proxmox::Cluster& cluster) : cluster_(cluster) {}
  Memo(const Memo&) = delete;
  Memo& operator=(const Memo&) = delete;

  base::Result<std::vector<proxmox::Guest>> ListGuests(std::stop_token stop) override;
  base::Result<std::vector<proxmox::Node>> Nodes(std::stop_token stop) override;
  base::Result<std::vector<proxmox::Guest>> NotBackedUp(std::stop_token stop) override;
  base::Result<std::vector<proxmox::BackupJob>> BackupJobs(std::stop_token stop) override;
  base::Result<proxmox::Options> GetOptions(std::stop_token stop) override;
  base::Result<std::vector<proxmox::ReplicationJob>> ReplicationJobs(std::stop_token stop) override;
  base::Result<proxmox::ZFSStatus> ZFSPoolStatus(std::stop_token stop, const std::string& node,
                                                 const std::string& pool) override;
  base::Result<std::vector<proxmox::ZFSPool>> ZFSPools(std::stop_token stop, const std::string& node) override;

 private:
  template <class T>
  struct Slot {
    bool asked = false;
    std::optional<base::Result<T>> answer;  // set once the question came back
  };

  // The answer of the slot that find picks (under the lock), asking fetch
  // (outside the lock) when nobody has asked yet.
  template <class T, class Find, class Fetch>
  base::Result<T> ask(Find&& find, Fetch&& fetch);

  proxmox::Cluster& cluster_;
  std::mutex mu_;
  std::condition_variable answered_;
  Slot<std::vector<proxmox::Guest>> guests_;
  Slot<std::vector<proxmox::Node>> nodes_;
  Slot<std::vector<proxmox::Guest>> notBackedUp_;
  Slot<std::vector<proxmox::BackupJob>> backupJobs_;
  Slot<proxmox::Options> options_;
  Slot<std::vector<proxmox::ReplicationJob>> replicationJobs_;
  std::map<std::string, Slot<std::vector<proxmox::ZFSPool>>> pools_;                       // by node
  std::map<std::pair<std::string, std::string>, Slot<proxmox::ZFSStatus>> poolStatus_;  // by node, pool
};

// Fetches what checks asking questions will ask into memo, at most parallel
// questions at a time, the caller's thread among the askers. A node's pool
// list is asked as soon as the node list is in, a pool's state as soon as its
// node's pool list is in. Failures stay in the memo for the checks to read.
// After a stop no further question is started; returns when none is in flight.
void WarmUp(std::stop_token stop, Memo& memo, const Questions& questions, int parallel);

}  // namespace korvane::advice
