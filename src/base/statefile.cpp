#include "base/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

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
  Descriptor fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return Fail(PathError("open", name, errno));
  // Exactly these bits, whatever the umask or a file that stood there had.
  if (::fchmod(fd.Get(), mode) != 0) return Fail(PathError("chmod", name, errno));
  if (auto s = writeAll(fd.Get(), content, name); !s) return s;
  if (::fsync(fd.Get()) != 0) return Fail(PathError("sync", name, errno));
  if (::close(fd.Release()) != 0) return Fail(PathError("close", name, errno));
  return Ok();
}

Status WriteStateFile(const std::filesystem::path& path, std::string_view content,
                      const StateFileTexts& texts, mode_t mode) {
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    if (auto s = mkdirAll(dir); !s) return Fail(s.error().Wrap(texts.directory));
  }

  const std::string tmp = path.native() + ".tmp";
  if (auto s = WriteWholeFile(tmp, content, mode); !s) {
    ::unlink(tmp.c_str());
    return Fail(s.error().Wrap(texts.write));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error(fmt::format("rename {} {}: {}", tmp, path.native(), ErrnoText(err)))
                    .Wrap(texts.rename));
  }
  if (auto s = syncDir(dir); !s) return Fail(s.error().Wrap(texts.rename));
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
