#pragma once
// The safety net under the task list. The cluster's list of recent tasks
// holds only the newest tasks of each node, so a guest whose task was never
// seen (made while the service was down, or pushed off a full list, or whose
// handling failed until its task was gone) would never get its rules. Now and
// then the watcher therefore compares the guest list with the guests it
// knows and handles the ones it does not know.

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/duration.h"
#include "proxmox/client.h"

namespace korvane::watcher {

// What one comparison of the guest list with the known guests finds.
struct Difference {
  // Listed, not known, on an own node and not tried by a task of this poll;
  // in the order of the list.
  std::vector<proxmox::GuestRef> Unknown;
  // Known, but no longer listed.
  std::set<int64_t> Gone;
};

Difference Compare(const std::vector<proxmox::GuestRef>& listed, const std::set<int64_t>& known,
                   const std::set<int64_t>& triedByTasks, const std::function<bool(const std::string&)>& ownNode);

// When a comparison is due, and which guests the task path of the current
// poll has already tried (those are not tried a second time in that poll).
class Reconciler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An interval of zero (or less) switches the comparison off.
  explicit Reconciler(base::Duration interval, Clock clock = std::chrono::steady_clock::now);

  // A poll begins: what the tasks of the last one tried is forgotten.
  void StartPoll() { tried_.clear(); }
  void TriedByTask(int64_t vmid) { tried_.insert(vmid); }
  const std::set<int64_t>& TriedByTasks() const { return tried_; }

  // The first poll compares; later ones once the interval has passed since
  // the last comparison that could read the guest list.
  bool Due() const;
  void Compared() { last_ = clock_(); compared_ = true; }

 private:
  base::Duration interval_;
  Clock clock_;
  std::chrono::steady_clock::time_point last_{};
  bool compared_ = false;
  std::set<int64_t> tried_;
};

}  // namespace korvane::watcher
