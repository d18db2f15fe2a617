/*
 * Whole-file helpers for tests: ReadFile returns a file's raw bytes, WriteFile replaces a file's
 * content and can set its mode, and WaitUntil polls a condition with pauses that grow up to a cap.
 */
#include "support/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvane::testing {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  // When the file is missing, the stream has nothing to give, so the insertion below copies no
  // bytes and the result is an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, std::string_view content, std::optional<fs::perms> perms) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing before the check makes errors raised while flushing count too, not just errors from
  // the write call.
  out.close();
  if (!out) throw std::runtime_error("write " + path.string() + ": " + std::strerror(errno));
  // Permissions are set after writing, so the mode given is the final one whatever the process
  // umask made of the new file.
  if (perms) fs::permissions(path, *perms);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Short pauses first: most conditions hold within a few milliseconds.
  auto pause = std::chrono::milliseconds(1);
  while (!condition()) {
    // At the deadline the condition is asked once more, so a change that happened during the last
    // sleep still counts as success.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16 ms, then stay at 20 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace korvane::testing
