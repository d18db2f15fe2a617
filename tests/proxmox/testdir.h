/*
 * Gives each test a scratch directory: the constructor creates a uniquely named directory under
 * the system temp path with mkdtemp, Write and Read store and fetch whole files by name inside it,
 * and the destructor deletes it unless the running test has recorded a failure, in which case it
 * prints the path to stderr. Copying is deleted so that only one object ever removes the
 * directory.
 */
#pragma once
// A fresh temporary directory per test, removed when the test passed and
// kept (its path printed) when it failed, so its files can be looked at.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvane::proxmox::testing {

class TestDir {
 public:
  TestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-proxmox-XXXXXX").string();
    // mkdtemp fills in the six X characters in place, which is why the pattern is a mutable
    // string. If it fails, path_ stays empty and the check below marks the test failed.
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  ~TestDir() {
    if (::testing::Test::HasFailure()) {
      std::cerr << "test directory kept: " << path_ << "\n";
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  std::filesystem::path Write(const std::string& name, const std::string& content,
                              std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write) const {
    std::filesystem::path file = path_ / name;
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions are changed.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::permissions(file, perms);
    return file;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace korvane::proxmox::testing
