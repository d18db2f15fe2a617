#include "cmd/changes.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "watcher/journal.h"

namespace korvane::cmd {
namespace {

using watcher::FieldChange;
using watcher::JournalEntry;

constexpr std::string_view kAbsent = "(fehlte)";
constexpr std::string_view kRemoved = "(entfernt)";

// "VM 101 (web01) auf node2": the name as the guest list gives it now,
// without one when the guest is gone.
std::string describeGuest(const std::string& kind, int64_t vmid, const std::string& node,
                          const std::map<int64_t, proxmox::Guest>& listed) {
  std::string out = fmt::format("{} {}", kind == proxmox::kLxc ? "Container" : "VM", vmid);
  if (auto it = listed.find(vmid); it != listed.end() && !it->second.Name.empty()) {
    out += fmt::format(" ({})", it->second.Name);
  }
  return out + " auf " + node;
}

// "  scsi0: old → new".
std::string fieldLine(const std::string& key, const FieldChange& change) {
  return fmt::format("  {}: {} → {}\n", key, change.Before ? *change.Before : kAbsent,
                     change.After ? *change.After : kRemoved);
}

std::string keptLine(const std::string& key) { return fmt::format("  {}: seither geändert, bleibt\n", key); }

void print(std::FILE* out, const std::string& text) { std::fputs(text.c_str(), out); }

bool selected(const JournalEntry& entry, const ChangeSelection& selection) {
  if (selection.VMID && entry.VMID != *selection.VMID) return false;
  if (selection.Since && entry.Time < selection.Now - *selection.Since) return false;
  return true;
}

// The journal, with one WARN line per line that could not be read.
base::Result<std::vector<JournalEntry>> readJournal(const std::filesystem::path& path, const logging::Logger& log) {
  auto contents = watcher::ReadJournal(path);
  if (!contents) return base::Fail(contents.error());
  for (const auto& line : contents->Unreadable) {
    log.Warn("unlesbare zeile im journal übergangen",
             {{"datei", line.File.string()}, {"zeile", line.Line}, {"grund", line.Cause}});
  }
  return std::move(contents->Entries);
}

// The guests as listed now, by number; empty (after a WARN line) when the
// list cannot be read: the writes are shown all the same.
std::map<int64_t, proxmox::Guest> listedGuests(std::stop_token stop, proxmox::Client& client,
                                               const logging::Logger& log) {
  std::map<int64_t, proxmox::Guest> out;
  auto guests = client.ListGuests(stop);
  if (!guests) {
    log.Warn("gastliste nicht abrufbar, namen fehlen", {{"fehler", guests.error()}});
    return out;
  }
  for (auto& guest : *guests) out.emplace(guest.VMID, std::move(guest));
  return out;
}

// What taking back a guest's writes comes to: the configuration it would
// have, and the text for each field.
struct Undo {
  proxmox::ConfigMap result;
  std::map<std::string, std::string> lines;  // by key, byte order
};

// Walks the writes newest first over the configuration as it is now: a
// field that still holds what the write put there gets its value from
// before; any other was changed since and stays.
Undo undoWrites(const proxmox::ConfigMap& now, const std::vector<const JournalEntry*>& newestFirst) {
  Undo undo{now, {}};
  undo.result.erase("digest");
  for (const JournalEntry* entry : newestFirst) {
    for (const auto& [key, change] : entry->Fields) {
      auto it = undo.result.find(key);
      std::optional<std::string> current;
      if (it != undo.result.end()) current = it->second;
      if (current != change.After) {
        undo.lines.try_emplace(key, keptLine(key));
        continue;
      }
      if (change.Before) {
        undo.result.insert_or_assign(key, *change.Before);
      } else if (it != undo.result.end()) {
        undo.result.erase(it);
      }
    }
  }
  return undo;
}

// The fields that differ between now and the undone configuration, as the
// journal records them (before: now, after: undone; nullopt: absent).
std::map<std::string, FieldChange> differences(const proxmox::ConfigMap& now, const proxmox::ConfigMap& undone) {
  std::map<std::string, FieldChange> out;
  auto value = [](const proxmox::ConfigMap& config, const std::string& key) -> std::optional<std::string> {
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    return it->second;
  };
  std::set<std::string> keys;
  for (const auto& [key, text] : now) {
    if (key != "digest") keys.insert(key);
  }
  for (const auto& [key, text] : undone) keys.insert(key);
  for (const auto& key : keys) {
    FieldChange change{value(now, key), value(undone, key)};
    if (change.Before != change.After) out.emplace(key, std::move(change));
  }
  return out;
}

// The write that sets the fields back: values, removals under "delete",
// and the digest that was read.
proxmox::ConfigMap revertWrite(const std::map<std::string, FieldChange>& changes,
                               const std::optional<std::string>& digest) {
  proxmox::ConfigMap fields;
  std::string removed;
  for (const auto& [key, change] : changes) {
    if (change.After) {
      fields.emplace(key, *change.After);
    } else {
      removed += (removed.empty() ? "" : ",") + key;
    }
  }
  if (!removed.empty()) fields.emplace(proxmox::kDeleteField, removed);
  if (digest) fields.emplace("digest", *digest);
  return fields;
}

// The times of the writes that a revert took back, per guest.
std::set<std::pair<int64_t, std::string>> takenBack(const std::vector<JournalEntry>& entries) {
  std::set<std::pair<int64_t, std::string>> out;
  for (const auto& entry : entries) {
    if (entry.By != watcher::kByRevert) continue;
    for (const auto& time : entry.Reverts) out.emplace(entry.VMID, time);
  }
  return out;
}

class Reverter {
 public:
  Reverter(std::stop_token stop, proxmox::Client& client, const std::filesystem::path& journal, bool dryRun,
           std::FILE* out, const logging::Logger& log)
      : stop_(std::move(stop)), client_(client), journal_(journal), dryRun_(dryRun), out_(out), log_(log) {}

  // One guest's writes, oldest first; false when it could not be read or written.
  bool Guest(const std::vector<const JournalEntry*>& writes, const std::map<int64_t, proxmox::Guest>& listed);

 private:
  // The revert of writes on the guest where it was written.
  void record(const proxmox::Guest& guest, const std::map<std::string, FieldChange>& changes,
              const std::optional<std::string>& digest, const std::vector<const JournalEntry*>& writes);

  std::stop_token stop_;
  proxmox::Client& client_;
  watcher::Journal journal_;
  bool dryRun_;
  std::FILE* out_;
  const logging::Logger& log_;
};

bool Reverter::Guest(const std::vector<const JournalEntry*>& writes, const std::map<int64_t, proxmox::Guest>& listed) {
  const JournalEntry& newest = *writes.back();
  auto it = listed.find(newest.VMID);
  // A node name that is none would make another path of the request.
  if (it != listed.end() && !proxmox::ValidNodeName(it->second.Node)) it = listed.end();
  // The guest may have moved since: it is written where it is now.
  const std::string node = it != listed.end() ? it->second.Node : newest.Node;
  const std::string kind = it != listed.end() ? it->second.Kind : newest.Kind;
  print(out_, describeGuest(kind, newest.VMID, node, listed) + "\n");
  if (it == listed.end()) {
    print(out_, "  nicht zurückgenommen: gast nicht mehr im cluster\n");
    return false;
  }
  auto now = client_.GuestConfig(stop_, node, kind, newest.VMID);
  if (!now) {
    print(out_, fmt::format("  nicht zurückgenommen: {}\n", now.error().Message()));
    return false;
  }
  std::optional<std::string> digest;
  if (auto found = now->find("digest"); found != now->end()) digest = found->second;

  const std::vector<const JournalEntry*> newestFirst(writes.rbegin(), writes.rend());
  Undo undo = undoWrites(*now, newestFirst);
  const auto changes = differences(*now, undo.result);
  for (const auto& [key, change] : changes) undo.lines.insert_or_assign(key, fieldLine(key, change));
  for (const auto& [key, line] : undo.lines) print(out_, line);
  if (changes.empty()) return true;
  if (dryRun_) {
    print(out_, "  probelauf: nichts geschrieben\n");
    return true;
  }
  if (auto written = client_.UpdateGuestConfig(stop_, node, kind, newest.VMID, revertWrite(changes, digest));
      !written) {
    print(out_, fmt::format("  nicht zurückgenommen: {}\n", written.error().Message()));
    return false;
  }
  record(it->second, changes, digest, writes);
  return true;
}

void Reverter::record(const proxmox::Guest& guest, const std::map<std::string, FieldChange>& changes,
                      const std::optional<std::string>& digest, const std::vector<const JournalEntry*>& writes) {
  JournalEntry entry;
  entry.Time = base::Clock::now();
  entry.By = watcher::kByRevert;
  entry.Node = guest.Node;
  entry.Kind = guest.Kind;
  entry.VMID = guest.VMID;
  entry.DigestBefore = digest;
  entry.Fields = changes;
  for (const JournalEntry* write : writes) {
    for (const auto& rule : write->Rules) {
      if (std::find(entry.Rules.begin(), entry.Rules.end(), rule) == entry.Rules.end()) entry.Rules.push_back(rule);
    }
    entry.Reverts.push_back(watcher::JournalTime(write->Time));
  }
  if (auto appended = journal_.Append(entry); !appended) {
    log_.Error("änderung nicht im journal", {{"vmid", entry.VMID}, {"fehler", appended.error()}});
  }
}

}  // namespace

base::Status RunChanges(std::stop_token stop, const std::filesystem::path& journal, proxmox::Client& client,
                        const ChangeSelection& selection, bool json, std::FILE* out, const logging::Logger& log) {
  auto entries = readJournal(journal, log);
  if (!entries) return base::Fail(entries.error());
  std::erase_if(*entries, [&](const JournalEntry& entry) { return !selected(entry, selection); });
  if (json) {
    for (const auto& entry : *entries) print(out, entry.Stored + "\n");
    return base::Ok();
  }
  if (entries->empty()) {
    print(out, "Keine Änderungen im Journal.\n");
    return base::Ok();
  }
  const auto listed = listedGuests(stop, client, log);
  bool first = true;
  for (const auto& entry : *entries) {
    std::string block = first ? "" : "\n";
    first = false;
    block += fmt::format("{} {}: {}\n", watcher::JournalTime(entry.Time), entry.By,
                         describeGuest(entry.Kind, entry.VMID, entry.Node, listed));
    for (const auto& [key, change] : entry.Fields) block += fieldLine(key, change);
    print(out, block);
  }
  return base::Ok();
}

base::Status RunRevert(std::stop_token stop, const std::filesystem::path& journal, proxmox::Client& client,
                       const ChangeSelection& selection, bool dryRun, std::FILE* out, const logging::Logger& log) {
  auto entries = readJournal(journal, log);
  if (!entries) return base::Fail(entries.error());
  const auto reverted = takenBack(*entries);
  // The writes to take back, per guest, oldest first.
  std::map<int64_t, std::vector<const JournalEntry*>> byGuest;
  for (const auto& entry : *entries) {
    if (entry.By == watcher::kByRevert || !selected(entry, selection)) continue;
    if (reverted.contains({entry.VMID, watcher::JournalTime(entry.Time)})) continue;
    byGuest[entry.VMID].push_back(&entry);
  }
  if (byGuest.empty()) {
    print(out, "Nichts zurückzunehmen.\n");
    return base::Ok();
  }
  auto guests = client.ListGuests(stop);
  if (!guests) return base::Fail(guests.error());
  std::map<int64_t, proxmox::Guest> listed;
  for (auto& guest : *guests) listed.emplace(guest.VMID, std::move(guest));

  Reverter reverter(stop, client, journal, dryRun, out, log);
  size_t failed = 0;
  for (const auto& [vmid, writes] : byGuest) {
    if (!reverter.Guest(writes, listed)) ++failed;
  }
  if (failed > 0) return base::Failf("{} von {} gästen nicht zurückgenommen", failed, byGuest.size());
  return base::Ok();
}

}  // namespace korvane::cmd
