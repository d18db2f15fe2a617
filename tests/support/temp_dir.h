#pragma once
// A fresh directory per test below the system's temporary directory, named
// after the test. It is removed when the test passed and kept, its path
// printed, when the test failed, so its files can be looked at.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::testing {

class TempDir {
 public:
  enum class OnFailure { Keep, Remove };

  // label tells several directories of one test apart (and names the
  // directory outside tests). Throws std::runtime_error when none can be made.
  explicit TempDir(std::string_view label = "", OnFailure onFailure = OnFailure::Keep);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // Writes name (below the directory; parents are made) and returns its path.
  std::filesystem::path Write(const std::filesystem::path& name, std::string_view content,
                              std::optional<std::filesystem::perms> perms = std::nullopt) const;
  // The file's bytes; empty when it does not exist.
  std::string Read(const std::filesystem::path& name) const;

  // Keeps the directory even when the test passes.
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  OnFailure onFailure_;
  bool keep_ = false;
};

}  // namespace korvane::testing
