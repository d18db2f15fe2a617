#pragma once
// Whole-file reads and crash-safe writes of small state files.

#include <sys/types.h>

#include <chrono>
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
// bits mode, and fsyncs it. A link at path is refused ("too many levels of
// symbolic links"), never followed. Not crash-safe on its own: a crash may
// leave the file half written. Errors are the OS message with the step and
// the path ("open /x: permission denied").
Status WriteWholeFile(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Replaces path whole: writes content with exactly the bits mode to a new
// temporary file beside it, fsyncs it, renames it over path and fsyncs the
// directory. A crash at any point leaves either the old or the new file
// whole. The temporary file has a name of its own (path + ".tmp." and six
// random letters or digits) and is created with O_EXCL|O_NOFOLLOW, so
// nothing planted beside path is followed or written through; a link or a
// hard link at path itself is replaced, its target left alone. A failed
// write removes its temporary file. One left by a killed process stays
// until a later replacement of the same path finds it older than
// kTempLeftoverAge and removes it. Errors are the OS message with the step
// and the path, as WriteWholeFile gives them, or "rename <tmp> <path>: ...".
Status ReplaceFile(const std::filesystem::path& path, std::string_view content, mode_t mode);

// How old a temporary file of ReplaceFile must be before a later write takes
// it for the leftover of a killed process: far longer than any write takes,
// so a write in progress elsewhere keeps its file.
inline constexpr std::chrono::minutes kTempLeftoverAge{10};

// The crash-safe write of a state file: creates the directory with all
// parents (0755), then ReplaceFile, each step's error wrapped with its text.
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
