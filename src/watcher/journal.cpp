/*
 * Stores the change journal as JSON lines and reads it back. Entries are encoded with a fixed key
 * order and decoded with strict type checks; times are UTC text with milliseconds. Journal::Append
 * writes one line under the mutex through an append-mode descriptor that openForAppend keeps open,
 * rotates to a .1 file past the limit and reopens when the path's device or inode changes; the
 * fsync runs outside the lock. ReadJournal reads the rotated file, then the current one, and lists
 * undecodable lines instead of failing.
 */
#include "watcher/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/descriptor.h"
#include "base/oserror.h"
#include "base/statefile.h"

namespace korvane::watcher {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Status = base::Status;

// An absent text becomes JSON null, which readOptionalText turns back into nullopt.
OrderedJson optionalText(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// A text or null; false for anything else.
bool readOptionalText(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// An absent or null key leaves out untouched and succeeds; one non-string item fails the whole
// array, though the items before it stay appended.
bool readTexts(const Json& object, const char* key, std::vector<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool readText(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The fields object is required, and each change must hold both before and after, even when null,
// so an absent key and a deleted one stay distinct.
bool readFields(const Json& object, std::map<std::string, FieldChange>& out) {
  auto it = object.find("fields");
  if (it == object.end() || !it->is_object()) return false;
  for (const auto& [key, change] : it->items()) {
    if (!change.is_object() || !change.contains("before") || !change.contains("after")) return false;
    FieldChange field;
    if (!readOptionalText(change["before"], field.Before) || !readOptionalText(change["after"], field.After)) {
      return false;
    }
    out.emplace(key, std::move(field));
  }
  return true;
}

// Returns -1 for a short text or for any non-digit, e.g. "4x" or a sign; "07" gives 7.
int twoDigits(std::string_view text, size_t at) {
  if (at + 2 > text.size()) return -1;
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + at + 2, value);
  return ec == std::errc() && ptr == text.data() + at + 2 ? value : -1;
}

// An empty parent means the current directory. EINVAL from fsync is tolerated, since a directory
// may not support syncing.
Status syncDirectory(const std::filesystem::path& dir) {
  const std::string name = dir.empty() ? std::string(".") : dir.native();
  base::Descriptor fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::PathError("open", name, errno));
  if (::fsync(fd.Get()) != 0 && errno != EINVAL) return base::Fail(base::PathError("sync", name, errno));
  return base::Ok();
}

// Loops over short writes and retries on EINTR; bytes written before a failure stay in the file.
base::Status writeAll(int fd, std::string_view content, const std::string& name) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", name, errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Whether the file's last byte (read through fd) ends a line: a torn last
// line, from a crash in the middle of a write, must not swallow the next entry.
bool endsWithLineFeed(int fd, off_t size) {
  // An empty file needs no separator. A failed read counts as ending with a line feed, so no extra
  // line is added.
  if (size == 0) return true;
  char last = '\n';
  return ::pread(fd, &last, 1, size - 1) != 1 || last == '\n';
}

std::filesystem::path rotatedPath(const std::filesystem::path& path) {
  std::filesystem::path rotated = path;
  rotated += ".1";
  return rotated;
}

// Only a missing file is quiet; any other open failure sets failure, with EIO when errno stayed 0.
// Line numbers start at 1 and include skipped empty lines.
void readFile(const std::filesystem::path& file, JournalContents& out, base::Status& failure) {
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err != ENOENT) failure = base::Fail(base::PathError("open", file.native(), err != 0 ? err : EIO));
    return;
  }
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    auto entry = DecodeJournalEntry(line);
    if (!entry) {
      out.Unreadable.push_back({file, number, entry.error().Message()});
      continue;
    }
    entry->Stored = std::move(line);
    out.Entries.push_back(std::move(*entry));
  }
  if (in.bad()) failure = base::Fail(base::PathError("read", file.native(), EIO));
}

}  // namespace

std::string JournalTime(base::Time t) {
  // floor keeps negative times right: for -0.5 s, secs is -1 and millis 500, so the fraction is
  // never negative.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  const std::time_t tt = base::Clock::to_time_t(base::Clock::time_point(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Milliseconds are truncated, not rounded: 10:58:04.1239 gives .123.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::optional<base::Time> ParseJournalTime(std::string_view text) {
  // 2026-12-17T10:58:04Z or with a fraction of up to nine digits.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  int year = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + 4, year);
  if (ec != std::errc() || ptr != text.data() + 4) return std::nullopt;
  const int month = twoDigits(text, 5), day = twoDigits(text, 8), hour = twoDigits(text, 11),
            minute = twoDigits(text, 14), second = twoDigits(text, 17);
  // Each field is checked against its own range; second may be 60, a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60) {
    return std::nullopt;
  }
  std::chrono::nanoseconds fraction{0};
  // rest is the text between the seconds and the Z: either empty or '.' with one to nine digits.
  std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    if (rest.front() != '.' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
    int64_t value = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    // Scales the digits to nanoseconds: ".5" gives 5, multiplied by 10 eight times, 500000000 ns.
    for (size_t digits = rest.size() - 1; digits < 9; ++digits) value *= 10;
    fraction = std::chrono::nanoseconds(value);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads tm as UTC, the inverse of the gmtime_r in JournalTime.
  const std::time_t seconds = timegm(&tm);
  return base::Clock::from_time_t(seconds) + std::chrono::duration_cast<base::Clock::duration>(fraction);
}

std::string EncodeJournalEntry(const JournalEntry& entry) {
  OrderedJson fields = OrderedJson::object();
  for (const auto& [key, change] : entry.Fields) {
    // Fields is a std::map, so its keys come out sorted; with ordered_json the top-level keys keep
    // the order listed.
    fields[key] = OrderedJson{{"before", optionalText(change.Before)}, {"after", optionalText(change.After)}};
  }
  OrderedJson line{{"time", JournalTime(entry.Time)},
                   {"by", entry.By},
                   {"node", entry.Node},
                   {"kind", entry.Kind},
                   {"vmid", entry.VMID},
                   {"digest_before", optionalText(entry.DigestBefore)},
                   {"fields", std::move(fields)},
                   {"rules", entry.Rules}};
  if (!entry.Reverts.empty()) line["reverts"] = entry.Reverts;
  // Texts from the cluster may hold anything; bytes that are no UTF-8 are
  // replaced rather than losing the line.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Result<JournalEntry> DecodeJournalEntry(std::string_view line) {
  // Parsing without exceptions gives a discarded value on bad JSON, such as a torn last line.
  Json object = Json::parse(line, nullptr, false);
  if (object.is_discarded()) return base::Fail("kein json");
  if (!object.is_object()) return base::Fail("kein json-objekt");
  JournalEntry entry;
  std::string time;
  if (!readText(object, "time", time)) return base::Fail("time fehlt");
  auto parsed = ParseJournalTime(time);
  if (!parsed) return base::Failf("ungültige zeit {}", time);
  entry.Time = *parsed;
  if (!readText(object, "by", entry.By)) return base::Fail("by fehlt");
  if (!readText(object, "node", entry.Node)) return base::Fail("node fehlt");
  if (!readText(object, "kind", entry.Kind)) return base::Fail("kind fehlt");
  auto vmid = object.find("vmid");
  if (vmid == object.end() || !vmid->is_number_integer()) return base::Fail("vmid fehlt");
  entry.VMID = vmid->get<int64_t>();
  auto digest = object.find("digest_before");
  // digest_before may be absent or null; both give nullopt.
  if (digest != object.end() && !readOptionalText(*digest, entry.DigestBefore)) {
    return base::Fail("digest_before ist kein text");
  }
  if (!readFields(object, entry.Fields)) return base::Fail("fields unlesbar");
  if (!readTexts(object, "rules", entry.Rules)) return base::Fail("rules unlesbar");
  if (!readTexts(object, "reverts", entry.Reverts)) return base::Fail("reverts unlesbar");
  return entry;
}

std::filesystem::path JournalPathBeside(const std::string& stateFile) {
  return (std::filesystem::path(stateFile).parent_path() / kJournalFile).lexically_normal();
}

// The file to append to, with its size; under mu_. A full file is moved
// aside first.
struct Journal::Open {
  std::shared_ptr<base::Descriptor> file;
  off_t size = 0;
  bool created = false;
};

// Once the file has reached limit_, it is renamed to the .1 path, replacing any older one, and the
// directory is synced so the rename survives a crash. The open descriptor is reused only while
// path_ still names the same device and inode; otherwise it is dropped and end_ is cleared, so the
// line-feed check runs on the new file.
base::Result<Journal::Open> Journal::openForAppend() {
  struct stat st {};
  bool exists = ::stat(path_.c_str(), &st) == 0;
  if (exists && static_cast<uintmax_t>(st.st_size) >= limit_) {
    const std::filesystem::path rotated = rotatedPath(path_);
    if (::rename(path_.c_str(), rotated.c_str()) != 0) {
      return base::Fail(base::PathError("rename", path_.native(), errno));
    }
    if (auto synced = syncDirectory(path_.parent_path()); !synced) return base::Fail(synced.error());
    exists = false;
  }
  if (file_ && exists && st.st_dev == device_ && st.st_ino == inode_) return Open{file_, st.st_size, false};

  file_.reset();
  end_ = -1;
  const std::filesystem::path dir = path_.parent_path();
  std::error_code ec;
  if (!exists && !dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Fail(base::PathError("mkdir", dir.native(), ec.value()));
  }
  auto fd = std::make_shared<base::Descriptor>(
      ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, base::kStateFileMode));
  if (!fd->Valid()) return base::Fail(base::PathError("open", path_.native(), errno));
  if (::fstat(fd->Get(), &st) != 0) return base::Fail(base::PathError("stat", path_.native(), errno));
  file_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  // created is true for a new or rotated file, which tells Append to sync the directory as well.
  return Open{file_, st.st_size, !exists};
}

Status Journal::Append(const JournalEntry& entry) {
  std::string line = EncodeJournalEntry(entry);
  line += '\n';
  Open open;
  {
    // Only the line itself is written under the lock; the sweep's workers
    // then wait for their syncs side by side, not one after another.
    std::lock_guard guard(mu_);
    auto opened = openForAppend();
    if (!opened) return base::Fail(opened.error());
    open = std::move(*opened);
    // After an append of this journal the file ends with its line feed;
    // only a file that changed otherwise is looked at.
    if (open.size != end_ && !endsWithLineFeed(open.file->Get(), open.size)) line.insert(line.begin(), '\n');
    // Cleared before the write, so a failed or partial write leaves the size unknown and the next
    // append checks the last byte.
    end_ = -1;
    if (auto written = writeAll(open.file->Get(), line, path_.native()); !written) return written;
    end_ = open.size + static_cast<off_t>(line.size());
  }
  // The shared descriptor stays open for this sync even if another append replaces file_
  // meanwhile.
  if (::fsync(open.file->Get()) != 0) return base::Fail(base::PathError("sync", path_.native(), errno));
  if (open.created) return syncDirectory(path_.parent_path());
  return base::Ok();
}

base::Result<JournalContents> ReadJournal(const std::filesystem::path& path) {
  JournalContents contents;
  base::Status failure = base::Ok();
  // The rotated file comes first, so entries come out oldest first across both files; any open or
  // read failure stops the read with an error.
  for (const auto& file : {rotatedPath(path), path}) {
    readFile(file, contents, failure);
    if (!failure) return base::Fail(failure.error().Wrap("journal lesen"));
  }
  return contents;
}

}  // namespace korvane::watcher

