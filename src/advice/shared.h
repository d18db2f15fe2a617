#pragma once
// What the checks of one run share: a memo of the cluster's answers, and a
// warm-up that fetches the questions of the enabled checks into it, several
// at once. Internal to the advice module.

#include <any>
#include <condition_variable>
#include <map>
#include <mutex>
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

#define KORVANE_ADVICE_MEMO_READ(Operation, Answer, Parameters, Arguments) \
  base::Result<Answer> Operation(KORVANE_PROXMOX_PARAMETERS Parameters) override;
  KORVANE_PROXMOX_CLUSTER_READS(KORVANE_ADVICE_MEMO_READ)
#undef KORVANE_ADVICE_MEMO_READ

 private:
  // An operation's name and its arguments.
  using Question = std::pair<std::string, std::vector<std::string>>;

  struct Slot {
    bool asked = false;
    std::any answer;  // the base::Result once the question came back
  };

  // The answer to question, asking fetch (outside the lock) when nobody has
  // asked yet.
  template <class T, class Fetch>
  base::Result<T> ask(const Question& question, Fetch&& fetch);

  proxmox::Cluster& cluster_;
  std::mutex mu_;
  std::condition_variable answered_;
  std::map<Question, Slot> slots_;  // entries stay where they are while others are added
};

// Fetches what checks asking questions will ask into memo, at most parallel
// questions at a time, the caller's thread among the askers: the node list
// with the other questions that need no answer first, then the nodes' pool
// lists, then the pool states. Failures stay in the memo for the checks to read. After a stop
// no further question is started; returns when none is in flight.
void WarmUp(std::stop_token stop, Memo& memo, const Questions& questions, int parallel);

}  // namespace korvane::advice
