#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// This process's environment without our own OXMERE_ settings (and without any
// variable named in `dropped`), for a child that must see only what a test gives it.
inline std::vector<std::string> environmentWithout(const std::vector<std::string>& dropped = {}) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool keep = text.rfind("OXMERE_", 0) != 0;
    for (const auto& name : dropped) keep = keep && text.rfind(name + "=", 0) != 0;
    if (keep) environment.push_back(text);
  }
  return environment;
}

// A child process, with its standard input and output on pipes when asked for.
// Stopped (SIGKILL) by the destructor unless it was waited for.
class Child {
 public:
  struct Options {
    bool pipes = false;       // else standard input and output are /dev/null
    bool quietErrors = true;  // standard error to /dev/null, else shared with the test
  };

  // argv[0] is looked up on PATH unless it holds a slash.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, Options options) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipes && ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (options.quietErrors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    closeInput();
    stop();
    if (output_ >= 0) ::close(output_);
  }

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  void send(const std::string& text) { (void)!::write(input_, text.data(), text.size()); }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The next output line, or nothing within `seconds` or at the end of the output.
  std::optional<std::string> line(double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{output_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n == 0) ended_ = true;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The exit status once the process exits within `seconds`; -1 when it does not,
  // or when a signal ended it.
  int wait(double seconds) {
    if (pid_ <= 0) return -1;
    // A pidfd becomes readable when the process exits.
    const int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (exitFd < 0) return -1;
    pollfd fd{exitFd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(seconds * 1000));
    ::close(exitFd);
    int status = 0;
    if (ready <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // How the process ended (128 + the signal for a signal), once its output reached
  // its end within `seconds` (nothing if it did not); the lines written before that
  // go to `lines`.
  std::optional<int> exitStatus(double seconds, std::vector<std::string>& lines) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (auto text = line(std::chrono::duration<double>(deadline - Clock::now()).count()))
      lines.push_back(*text);
    int status = 0;
    if (!ended_ || pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool ended_ = false;
  std::string buffer_;
};

// The next object that `next(seconds)` reads and `accept` passes, skipping the others;
// null when none does within `seconds`.
template <class Next, class Accept>
nlohmann::json lineWhere(Next next, Accept accept, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    nlohmann::json object = next(std::chrono::duration<double>(deadline - Clock::now()).count());
    if (object.is_null()) return nullptr;
    if (accept(object)) return object;
  }
  return nullptr;
}

}  // namespace testsupport
