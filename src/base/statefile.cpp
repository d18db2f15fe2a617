#include "base/statefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <expected>
#include <string>
#include <utility>

#include "base/descriptor.h"
#include "base/oserror.h"

namespace korvane::base {

namespace {

// Like `mkdir -p` with mode 0755 for what it creates; an existing directory
// is fine, an existing non-directory is an error.
Status mkdirAll(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir.native(), ENOTDIR));
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto s = mkdirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    // Someone else may have created it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir.native(), err));
  }
  return Ok();
}

Status writeAll(int fd, std::string_view content, const std::string& name) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", name, errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Makes the rename itself durable.
Status syncDir(const std::filesystem::path& dir) {
  const std::string name = dir.empty() ? std::string(".") : dir.native();
  Descriptor fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(PathError("open", name, errno));
  // Some file systems cannot sync a directory; the rename still happened.
  if (::fsync(fd.Get()) != 0 && errno != EINVAL) return Fail(PathError("sync", name, errno));
  return Ok();
}

constexpr std::string_view kTempMark = ".tmp.";
constexpr size_t kTempSuffixSize = 6;
constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// As many names as mkstemp tries before it gives up.
constexpr int kTempAttempts = 100;

// Six letters or digits nobody can guess ahead. Should the kernel's random
// source fail, the clock and a counter still make the name unlikely to be
// taken; O_EXCL then decides, as it always does.
std::string tempSuffix() {
  unsigned char bytes[kTempSuffixSize];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<uint64_t> counter{0};
    uint64_t mix = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL) ^ static_cast<uint64_t>(::getpid());
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = (mix >> 8) | (mix << 56);
    }
  }
  std::string suffix;
  for (const unsigned char b : bytes) suffix.push_back(kTempAlphabet[b % kTempAlphabet.size()]);
  return suffix;
}

// Whether a directory entry is a temporary file that ReplaceFile made for
// the file called name.
bool isTempOf(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size() + kTempMark.size() + kTempSuffixSize) return false;
  if (!entry.starts_with(name) || entry.substr(name.size(), kTempMark.size()) != kTempMark) return false;
  const std::string_view suffix = entry.substr(name.size() + kTempMark.size());
  return suffix.find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

// A new file beside path under a name of its own, open for writing. Nothing
// that stands at a name is reused or followed: O_EXCL refuses any entry,
// O_NOFOLLOW makes sure no link is ever resolved.
Result<std::pair<Descriptor, std::string>> createTemp(const std::filesystem::path& path, mode_t mode) {
  std::string name;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    name = path.native() + std::string(kTempMark) + tempSuffix();
    Descriptor fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.Valid()) return std::pair<Descriptor, std::string>(std::move(fd), std::move(name));
    if (errno != EEXIST) return Fail(PathError("open", name, errno));
  }
  return Fail(PathError("open", name, EEXIST));
}

// Removes what killed writes left beside path: temporary files of the same
// name old enough that no write can still be at work on them. Links are
// removed as links. Best effort: what cannot be looked at or removed stays.
void removeLeftovers(const std::filesystem::path& path) {
  const std::string dirName = path.parent_path().empty() ? std::string(".") : path.parent_path().native();
  const std::string name = path.filename().native();
  DIR* dir = ::opendir(dirName.c_str());
  if (dir == nullptr) return;
  const std::time_t before =
      std::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(kTempLeftoverAge).count();
  while (const dirent* entry = ::readdir(dir)) {
    if (!isTempOf(entry->d_name, name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || st.st_mtime > before) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// The step of a replacement that failed, so that callers can name it.
enum class Step { Write, Rename };
struct StepError {
  Step step;
  Error error;
};

std::expected<void, StepError> replaceWhole(const std::filesystem::path& path, std::string_view content,
                                            mode_t mode) {
  auto created = createTemp(path, mode);
  if (!created) return std::unexpected(StepError{Step::Write, created.error()});
  auto& [fd, tmp] = *created;
  auto written = [&]() -> Status {
    // Exactly these bits, whatever the umask.
    if (::fchmod(fd.Get(), mode) != 0) return Fail(PathError("chmod", tmp, errno));
    if (auto s = writeAll(fd.Get(), content, tmp); !s) return s;
    if (::fsync(fd.Get()) != 0) return Fail(PathError("sync", tmp, errno));
    if (::close(fd.Release()) != 0) return Fail(PathError("close", tmp, errno));
    return Ok();
  }();
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(StepError{Step::Write, written.error()});
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(
        StepError{Step::Rename, Error(fmt::format("rename {} {}: {}", tmp, path.native(), ErrnoText(err)))});
  }
  if (auto s = syncDir(path.parent_path()); !s) return std::unexpected(StepError{Step::Rename, s.error()});
  removeLeftovers(path);
  return {};
}

// What a path is when it is not a regular file, for the refusal.
std::string_view fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "verzeichnis";
  if (S_ISCHR(mode)) return "zeichengerät";
  if (S_ISBLK(mode)) return "blockgerät";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  return "unbekannte art";
}

// size is what the file holds as far as known; 0 when the kernel reports none.
Error tooLarge(const std::filesystem::path& path, off_t size, size_t maxBytes) {
  if (static_cast<uintmax_t>(size) > maxBytes) {
    return Error(fmt::format("{} ist mit {} bytes zu groß (höchstens {})", path.native(), size, maxBytes));
  }
  return Error(fmt::format("{} ist zu groß (mehr als {} bytes)", path.native(), maxBytes));
}

}  // namespace

Status WriteWholeFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  const std::string& name = path.native();
  Descriptor fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.Valid()) return Fail(PathError("open", name, errno));
  // Exactly these bits, whatever the umask or a file that stood there had.
  if (::fchmod(fd.Get(), mode) != 0) return Fail(PathError("chmod", name, errno));
  if (auto s = writeAll(fd.Get(), content, name); !s) return s;
  if (::fsync(fd.Get()) != 0) return Fail(PathError("sync", name, errno));
  if (::close(fd.Release()) != 0) return Fail(PathError("close", name, errno));
  return Ok();
}

Status ReplaceFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  if (auto replaced = replaceWhole(path, content, mode); !replaced) return Fail(std::move(replaced.error().error));
  return Ok();
}

Status WriteStateFile(const std::filesystem::path& path, std::string_view content,
                      const StateFileTexts& texts, mode_t mode) {
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    if (auto s = mkdirAll(dir); !s) return Fail(s.error().Wrap(texts.directory));
  }
  if (auto replaced = replaceWhole(path, content, mode); !replaced) {
    const StepError& failed = replaced.error();
    return Fail(failed.error.Wrap(failed.step == Step::Write ? texts.write : texts.rename));
  }
  return Ok();
}

Result<std::optional<std::string>> ReadWholeFile(const std::filesystem::path& path, size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. The checks then
  // run on the open descriptor, so nothing can be swapped in between.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(PathError("open", path.native(), errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path.native(), errno));
  if (!S_ISREG(st.st_mode)) {
    return Failf("{} ist keine reguläre datei ({})", path.native(), fileKind(st.st_mode));
  }
  if (static_cast<uintmax_t>(st.st_size) > maxBytes) return Fail(tooLarge(path, st.st_size, maxBytes));

  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  // One byte beyond the limit tells a file that grew since fstat (or one
  // whose size the kernel does not report) from one that fits.
  const size_t want = maxBytes + 1;
  char buf[65536];
  while (content.size() < want) {
    const ssize_t n = ::read(fd.Get(), buf, std::min(sizeof buf, want - content.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path.native(), errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  if (content.size() > maxBytes) {
    const off_t now = ::fstat(fd.Get(), &st) == 0 ? st.st_size : 0;
    return Fail(tooLarge(path, now, maxBytes));
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace korvane::base
