#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

// Points fd 1 at a pipe drained by a reader thread until finish() puts fd 1 back.
class StdoutCapture {
 public:
  enum class Mode { blocking, nonBlocking };
  // Sees each piece of text as it arrives, on the reader thread.
  using Sink = std::function<void(std::string_view)>;

  explicit StdoutCapture(Mode mode = Mode::blocking, Sink sink = {}) : sink_(std::move(sink)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    if (mode == Mode::nonBlocking) ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    readEnd_ = fds[0];
    reader_ = std::thread([this] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(readEnd_, buffer, sizeof buffer)) > 0) {
        text_.append(buffer, static_cast<size_t>(n));
        if (sink_) sink_(std::string_view(buffer, static_cast<size_t>(n)));
      }
    });
  }
  ~StdoutCapture() { finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  const std::string& finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);  // drops the last write end: the reader sees EOF
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(readEnd_);
    }
    return text_;
  }

 private:
  Sink sink_;
  int saved_ = -1;
  int readEnd_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace testsupport
