/*
 * Makes a uniquely named directory below the system temporary directory with mkdtemp, named from
 * the running test and a label. The destructor removes it unless Keep was called, or the runner
 * reports a failed test while OnFailure::Keep is set. Write and Read take names relative to the
 * directory.
 */
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/files.h"
#include "support/test_runner.h"

namespace korvane::testing {

namespace fs = std::filesystem;

namespace {

// "korvane-<test>-<label>-XXXXXX" with characters a file name takes well;
// parameterised tests have slashes in their names.
std::string pattern(std::string_view label) {
  std::string name = Runner().CurrentTest();
  // The '-' joins the label only when there is a test name; outside tests the name is the label
  // alone.
  if (!label.empty()) name += (name.empty() ? "" : "-") + std::string(label);
  // Every character other than a letter, digit, '-', '.' or '_' becomes '_': "Suite/Param.Test"
  // turns into "Suite_Param.Test".
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
    if (!plain) c = '_';
  }
  if (name.size() > 100) name.resize(100);
  // mkdtemp requires the name to end in "XXXXXX" and replaces those characters in the buffer
  // itself.
  return (fs::temp_directory_path() / ("korvane-" + name + (name.empty() ? "" : "-") + "XXXXXX")).string();
}

}  // namespace

TempDir::TempDir(std::string_view label, OnFailure onFailure) : onFailure_(onFailure) {
  std::string made = pattern(label);
  // The buffer is changed in place, which is why path_ is taken from it only after the call.
  if (::mkdtemp(made.data()) == nullptr) {
    throw std::runtime_error("make a temporary directory " + made + ": " + std::strerror(errno));
  }
  path_ = made;
}

TempDir::~TempDir() {
  // Failure is asked at destruction, so a failure recorded at any point after construction still
  // keeps the directory.
  if (keep_ || (onFailure_ == OnFailure::Keep && Runner().Failed())) {
    std::fprintf(stderr, "test directory kept: %s\n", path_.c_str());
    return;
  }
  // Removal errors are swallowed so that the destructor cannot throw.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path TempDir::Write(const fs::path& name, std::string_view content, std::optional<fs::perms> perms) const {
  fs::path file = path_ / name;
  WriteFile(file, content, perms);
  return file;
}

std::string TempDir::Read(const fs::path& name) const { return ReadFile(path_ / name); }

}  // namespace korvane::testing
