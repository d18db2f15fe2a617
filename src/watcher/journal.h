#pragma once
// The change journal: every write that korvane makes to a guest's
// configuration, one JSON object per line in changes.jsonl beside the state
// file. korvane only adds what is missing, so each line holds what is needed
// to take the write back: the value before (or that the key was absent) and
// the value written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/descriptor.h"
#include "base/error.h"
#include "base/times.h"

namespace korvane::watcher {

inline constexpr std::string_view kJournalFile = "changes.jsonl";
// Past this size the journal is moved aside to changes.jsonl.1 (replacing an
// older one) and a new file is begun.
inline constexpr uintmax_t kJournalLimit = uintmax_t{64} << 20;

// Who made a write: the watcher loop, a sweep, or a revert.
inline constexpr std::string_view kByWatcher = "watcher";
inline constexpr std::string_view kBySweep = "sweep";
inline constexpr std::string_view kByRevert = "revert";

// One key of a write; nullopt before: the key was absent, nullopt after: deleted.
struct FieldChange {
  std::optional<std::string> Before;
  std::optional<std::string> After;

  bool operator==(const FieldChange&) const = default;
};

struct JournalEntry {
  base::Time Time;
  std::string By;
  std::string Node;
  std::string Kind;
  int64_t VMID = 0;
  std::optional<std::string> DigestBefore;
  std::map<std::string, FieldChange> Fields;
  std::vector<std::string> Rules;
  // A revert only: the times of the guest's entries that it took back, so
  // that a later revert leaves them alone.
  std::vector<std::string> Reverts;
  // The line as stored (set by the reader).
  std::string Stored;
};

// UTC RFC 3339 with milliseconds: 2026-12-17T10:58:04.123Z.
std::string JournalTime(base::Time t);
// The reverse of JournalTime (also without fraction); nullopt for any other text.
std::optional<base::Time> ParseJournalTime(std::string_view text);

// One line, without the line feed.
std::string EncodeJournalEntry(const JournalEntry& entry);
base::Result<JournalEntry> DecodeJournalEntry(std::string_view line);

// changes.jsonl in the directory of the state file.
std::filesystem::path JournalPathBeside(const std::string& stateFile);

// Appends entries, each fsync'd before Append returns; safe for calls from
// several threads at once. The file stays open between appends; it is
// opened anew when the path no longer names it (rotated or removed, also by
// another korvane writing the same journal).
class Journal {
 public:
  explicit Journal(std::filesystem::path path, uintmax_t limit = kJournalLimit)
      : path_(std::move(path)), limit_(limit) {}

  base::Status Append(const JournalEntry& entry);
  const std::filesystem::path& Path() const { return path_; }

 private:
  struct Open;
  base::Result<Open> openForAppend();

  std::filesystem::path path_;
  uintmax_t limit_;
  std::mutex mu_;
  // The file appended to, shared with appends still syncing it.
  std::shared_ptr<base::Descriptor> file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t end_ = -1;  // the file's size after this journal's last append
};

// A line that could not be read, with where it stands.
struct UnreadableLine {
  std::filesystem::path File;
  size_t Line = 0;
  std::string Cause;
};

struct JournalContents {
  std::vector<JournalEntry> Entries;  // oldest first
  std::vector<UnreadableLine> Unreadable;
};

// The rotated file, then the current one; a missing file is empty. Lines
// that do not decode (a torn last line after a crash) are listed in
// Unreadable and skipped.
base::Result<JournalContents> ReadJournal(const std::filesystem::path& path);

}  // namespace korvane::watcher
