// The watcher's side of the journal: what a plan wrote, as one entry.

#include "watcher/watcher.h"

namespace korvane::watcher {

// Each planned key records its original value as before and the planned value as after; the time
// is taken when the entry is built.
JournalEntry EntryOfWrite(const rules::Plan& plan, const std::optional<std::string>& digest, std::string_view by) {
  JournalEntry entry;
  entry.Time = base::Clock::now();
  entry.By = by;
  entry.Node = plan.Node();
  entry.Kind = plan.Kind();
  entry.VMID = plan.VMID();
  entry.DigestBefore = digest;
  for (const auto& [key, value] : plan.Fields()) entry.Fields.emplace(key, FieldChange{plan.Original(key), value});
  entry.Rules = plan.Writers();
  return entry;
}

void Watcher::recordWrite(const rules::Plan& plan, const std::optional<std::string>& digest,
                          const logging::Logger& log) {
  // A failed append is only logged, not returned, so the caller carries on.
  if (auto appended = journal_.Append(EntryOfWrite(plan, digest, writer_)); !appended) {
    log.Error("änderung nicht im journal", {{"fehler", appended.error()}});
  }
}

}  // namespace korvane::watcher
