#pragma once
// Whole-file reads and writes for tests, and waiting for something to appear.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::testing {

// The file's bytes; empty when it does not exist (yet).
std::string ReadFile(const std::filesystem::path& path);

// Replaces the file with content, creating missing parent directories; with
// perms, the file gets exactly these permissions. Throws std::runtime_error
// when the file cannot be written.
void WriteFile(const std::filesystem::path& path, std::string_view content,
               std::optional<std::filesystem::perms> perms = std::nullopt);

// Asks condition again and again (a few milliseconds apart) until it holds
// or limit has passed; the last answer.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace korvane::testing
