#pragma once
// Whole-file reads and crash-safe writes of small state files.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::base {

// The caller's phrases for each step of WriteStateFile; each wraps the OS error.
struct StateFileTexts {
  std::string_view directory;  // "verzeichnis für den stand anlegen"
  std::string_view write;      // "stand schreiben" (temp file create, write, fsync)
  std::string_view rename;     // "stand übernehmen" (rename, fsync of the directory)
};

// The permission bits of the state files.
inline constexpr mode_t kStateFileMode = 0644;

// Writes content to path (created or truncated) with exactly the permission
// bits mode, and fsyncs it. Not crash-safe on its own: a crash may leave the
// file half written. Errors are the OS message with the step and the path
// ("open /x: permission denied").
Status WriteWholeFile(const std::filesystem::path& path, std::string_view content, mode_t mode);

// The crash-safe write of a whole file: creates the directory with all
// parents (0755), writes content to path+".tmp" with WriteWholeFile, renames
// it over path and fsyncs the directory. A crash at any point leaves either
// the old or the new file whole.
Status WriteStateFile(const std::filesystem::path& path, std::string_view content,
                      const StateFileTexts& texts, mode_t mode = kStateFileMode);

// The most a state file may hold; anything larger is refused unread.
inline constexpr size_t kMaxStateFileBytes = size_t{16} << 20;

// Reads a whole regular file of at most maxBytes. nullopt when it does not
// exist. A device, FIFO, directory or socket is refused without blocking
// ("/dev/zero ist keine reguläre datei (zeichengerät)"), and so is a larger
// file ("/x ist mit 20971520 bytes zu groß (höchstens 16777216)"); no more
// than maxBytes + 1 bytes are ever read. Any other failure is the OS message
// with the path ("open /x: permission denied").
Result<std::optional<std::string>> ReadWholeFile(const std::filesystem::path& path, size_t maxBytes);

}  // namespace korvane::base
