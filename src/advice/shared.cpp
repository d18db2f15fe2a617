#include "advice/shared.h"

#include <deque>
#include <functional>
#include <system_error>
#include <thread>

namespace korvane::advice {

namespace {

// Unless dismissed, takes back a question whose asker left without an answer
// (an exception), so that the next asker asks again instead of waiting forever.
class Unasked {
 public:
  Unasked(std::mutex& mu, std::condition_variable& answered, bool& asked)
      : mu_(mu), answered_(answered), asked_(asked) {}
  Unasked(const Unasked&) = delete;
  Unasked& operator=(const Unasked&) = delete;
  ~Unasked() {
    if (dismissed_) return;
    std::lock_guard lock(mu_);
    asked_ = false;
    answered_.notify_all();
  }
  void dismiss() { dismissed_ = true; }

 private:
  std::mutex& mu_;
  std::condition_variable& answered_;
  bool& asked_;
  bool dismissed_ = false;
};

}  // namespace

template <class T, class Fetch>
base::Result<T> Memo::ask(const Question& question, Fetch&& fetch) {
  std::unique_lock lock(mu_);
  Slot& slot = slots_[question];
  answered_.wait(lock, [&] { return slot.answer.has_value() || !slot.asked; });
  if (slot.answer.has_value()) return std::any_cast<const base::Result<T>&>(slot.answer);
  slot.asked = true;
  lock.unlock();
  Unasked unasked(mu_, answered_, slot.asked);
  base::Result<T> answer = fetch();
  unasked.dismiss();
  lock.lock();
  slot.answer = answer;
  answered_.notify_all();
  return answer;
}

// Each read asks the cluster behind under its name and arguments.
#define KORVANE_ADVICE_UNPARENTHESIZED(...) __VA_ARGS__
#define KORVANE_ADVICE_MEMO_READ(Operation, Answer, Parameters, Arguments)                      \
  base::Result<Answer> Memo::Operation(KORVANE_PROXMOX_PARAMETERS Parameters) {                 \
    return ask<Answer>({#Operation, {KORVANE_ADVICE_UNPARENTHESIZED Arguments}},                \
                       [&] { return cluster_.Operation(KORVANE_PROXMOX_ARGUMENTS Arguments); }); \
  }
KORVANE_PROXMOX_CLUSTER_READS(KORVANE_ADVICE_MEMO_READ)
#undef KORVANE_ADVICE_MEMO_READ
#undef KORVANE_ADVICE_UNPARENTHESIZED

namespace {

// A queue of questions and the workers that ask them. A question may add
// further questions; the work is done when the queue is empty and nobody is
// asking.
class Askers {
 public:
  using Job = std::function<void()>;

  explicit Askers(std::stop_token stop) : stop_(std::move(stop)) {}

  void add(Job job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    changed_.notify_one();
  }
  // Before the others: a question whose answer leads to more questions.
  void addFirst(Job job) {
    std::lock_guard lock(mu_);
    queue_.push_front(std::move(job));
    changed_.notify_one();
  }

  // Asks with parallel - 1 threads and the caller's until all is done or stopped.
  void run(int parallel) {
    std::vector<std::jthread> helpers;
    for (int i = 1; i < parallel; ++i) {
      try {
        helpers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: fewer askers do the same work
      }
    }
    work();
    // The helpers are joined here: nothing outlives the warm-up.
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, stop_, [this] { return !queue_.empty() || busy_ == 0; });
      // Stopped, or nothing left and nobody to add more.
      if (stop_.stop_requested() || queue_.empty()) break;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // The memo took the question back: the check asks it again in the
        // caller's thread, where a failure can be reported.
      }
      lock.lock();
      --busy_;
      changed_.notify_all();
    }
    changed_.notify_all();  // the others may be waiting for this one's last job
  }

  std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Job> queue_;
  int busy_ = 0;
};

}  // namespace

void WarmUp(std::stop_token stop, Memo& memo, const Questions& questions, int parallel) {
  Askers askers(stop);
  // The node list first, and a node's pool list before the rest: the pool
  // states wait for them.
  if (questions.Nodes || questions.Pools) {
    askers.add([&, pools = questions.Pools] {
      auto nodes = memo.Nodes(stop);
      if (!nodes || !pools) return;
      for (const proxmox::Node& node : *nodes) {
        if (!asksNode(node)) continue;
        askers.addFirst([&, name = node.Name] {
          auto list = memo.ZFSPools(stop, name);
          if (!list) return;
          for (const proxmox::ZFSPool& pool : *list) {
            if (!validPoolName(pool.Name)) continue;
            askers.add([&, name, pool = pool.Name] { (void)memo.ZFSPoolStatus(stop, name, pool); });
          }
        });
      }
    });
  }
  if (questions.NotBackedUp) askers.add([&] { (void)memo.NotBackedUp(stop); });
  if (questions.ListGuests) askers.add([&] { (void)memo.ListGuests(stop); });
  if (questions.BackupJobs) askers.add([&] { (void)memo.BackupJobs(stop); });
  if (questions.Options) askers.add([&] { (void)memo.GetOptions(stop); });
  if (questions.ReplicationJobs) askers.add([&] { (void)memo.ReplicationJobs(stop); });
  askers.run(parallel);
}

}  // namespace korvane::advice
