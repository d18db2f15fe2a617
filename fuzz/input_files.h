#pragma once
// Two files of a fuzz process in the temporary directory, removed at exit:
// one the input is written to, one a target saves into.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

struct InputFiles {
  std::filesystem::path input;
  std::filesystem::path saved;

  explicit InputFiles(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string pid = std::to_string(::getpid());
    input = dir / (name + "_in." + pid);
    saved = dir / (name + "_out." + pid);
  }
  ~InputFiles() {
    std::error_code ignored;
    std::filesystem::remove(input, ignored);
    std::filesystem::remove(saved, ignored);
  }

  // The bytes as the whole input file.
  void WriteInput(const uint8_t* data, size_t size) const {
    std::FILE* f = std::fopen(input.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();
  }
};
