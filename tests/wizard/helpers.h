#pragma once
// The wizard's input and output in tests: typed lines through a pipe, what
// it prints in memory.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::wizard {

// A pipe holding the given input. Closed: the input ends after it, as a
// piped file does; open: a read after it waits, as a terminal does.
class Input {
 public:
  explicit Input(std::string_view text = "", bool closed = true) {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    // The whole text goes in before anyone reads: make room for it.
    if (text.size() > 4096 && ::fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(text.size())) < 0) {
      throw std::runtime_error("F_SETPIPE_SZ");
    }
    if (!text.empty() && ::write(fds_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write to pipe");
    }
    if (closed) closeWriter();
  }
  ~Input() {
    ::close(fds_[0]);
    closeWriter();
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  int fd() const { return fds_[0]; }
  // More input, typed later into an open pipe.
  void Send(std::string_view text) {
    if (::write(fds_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write to pipe");
    }
  }
  void closeWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Lines of an answer file: each answer followed by a line end.
inline std::string AnswerLines(const std::vector<std::string>& answers) {
  std::string text;
  for (const auto& a : answers) text += a + "\n";
  return text;
}

// A FILE* whose text stays in memory.
class Output {
 public:
  Output() : file_(::open_memstream(&buffer_, &size_)) {
    if (file_ == nullptr) throw std::runtime_error("open_memstream");
  }
  ~Output() {
    std::fclose(file_);
    std::free(buffer_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::FILE* file() const { return file_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

}  // namespace korvane::wizard
