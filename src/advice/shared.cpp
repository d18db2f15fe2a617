#include "advice/shared.h"

#include <algorithm>
#include <atomic>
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

using Question = std::function<void()>;

// Asks questions, at most parallel at a time, the caller's thread among the
// askers; no question starts after a stop. A question that throws was taken
// back by the memo: the check asks it again in the caller's thread, where a
// failure can be reported.
void askAll(const std::stop_token& stop, const std::vector<Question>& questions, int parallel) {
  std::atomic<size_t> next{0};
  auto ask = [&] {
    for (size_t i = next++; i < questions.size() && !stop.stop_requested(); i = next++) {
      try {
        questions[i]();
      } catch (...) {
      }
    }
  };
  std::vector<std::jthread> helpers;
  const size_t wanted = std::min(questions.size(), static_cast<size_t>(std::max(parallel, 1)));
  for (size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(ask);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer askers do the same work
    }
  }
  ask();
  // The helpers are joined here: nothing outlives the warm-up.
}

}  // namespace

// Three rounds, as the answers lead to further questions: the node list with
// the questions that need nothing, then each node's pool list, then each
// pool's state.
void WarmUp(std::stop_token stop, Memo& memo, const Questions& questions, int parallel) {
  std::vector<proxmox::Node> nodes;
  std::vector<Question> first;
  if (questions.Nodes || questions.Pools) {
    first.push_back([&] {
      if (auto answer = memo.Nodes(stop)) nodes = std::move(*answer);
    });
  }
  if (questions.NotBackedUp) first.push_back([&] { (void)memo.NotBackedUp(stop); });
  if (questions.ListGuests) first.push_back([&] { (void)memo.ListGuests(stop); });
  if (questions.BackupJobs) first.push_back([&] { (void)memo.BackupJobs(stop); });
  if (questions.Options) first.push_back([&] { (void)memo.GetOptions(stop); });
  if (questions.ReplicationJobs) first.push_back([&] { (void)memo.ReplicationJobs(stop); });
  askAll(stop, first, parallel);
  if (!questions.Pools) return;

  std::erase_if(nodes, [](const proxmox::Node& node) { return !asksNode(node); });
  std::vector<std::vector<proxmox::ZFSPool>> pools(nodes.size());
  std::vector<Question> second;
  for (size_t i = 0; i < nodes.size(); ++i) {
    second.push_back([&, i] {
      if (auto answer = memo.ZFSPools(stop, nodes[i].Name)) pools[i] = std::move(*answer);
    });
  }
  askAll(stop, second, parallel);

  std::vector<Question> third;
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (const proxmox::ZFSPool& pool : pools[i]) {
      if (!validPoolName(pool.Name)) continue;
      third.push_back([&, i, name = pool.Name] { (void)memo.ZFSPoolStatus(stop, nodes[i].Name, name); });
    }
  }
  askAll(stop, third, parallel);
}

}  // namespace korvane::advice
