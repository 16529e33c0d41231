#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nowplaying_test {

// Collects the JSON lines written to fd 1 while it lives. Made for tests on virtual
// time, where everything runs on the test thread: the pipe is read whenever the test
// looks, so there is no reader thread to race with.
class CapturedLines {
 public:
  CapturedLines() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // room for lines with pictures between looks
    ::fcntl(fds[1], F_SETFL, 0);             // the writer blocks, as on a real descriptor
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    readEnd_ = fds[0];
  }
  ~CapturedLines() {
    std::fflush(stdout);
    drain();  // anything that is not JSON (failure messages) shows on stderr
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(readEnd_);
  }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  // Every line written so far, oldest first (null for text that is not JSON).
  const std::vector<nlohmann::json>& all() {
    drain();
    return lines_;
  }

  template <class F>
  std::vector<nlohmann::json> matching(F filter) {
    std::vector<nlohmann::json> found;
    for (const auto& line : all())
      if (filter(line)) found.push_back(line);
    return found;
  }

 private:
  void drain() {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(readEnd_, buffer, sizeof buffer)) > 0) {
      pending_.append(buffer, static_cast<size_t>(n));
      size_t eol;
      while ((eol = pending_.find('\n')) != std::string::npos) {
        const std::string text = pending_.substr(0, eol);
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_discarded()) {
          std::fprintf(stderr, "not JSON: %s\n", text.c_str());
          parsed = nullptr;
        }
        lines_.push_back(std::move(parsed));
        pending_.erase(0, eol + 1);
      }
    }
  }

  int saved_ = -1;
  int readEnd_ = -1;
  std::string pending_;
  std::vector<nlohmann::json> lines_;
};

}  // namespace nowplaying_test
