#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

struct Outcome {
  int status = -1;  // the exit status; -1 when it could not run or a signal ended it
  std::string out;
  std::string err;  // empty when merged into `out`
};

// Runs argv (argv[0] a path) to its end, standard input at /dev/null, and collects
// what it writes. With `mergeErrors` standard error goes to `out` as well,
// interleaved as written. `environment` ("NAME=value" entries) replaces ours when
// given.
inline Outcome runProgram(const std::vector<std::string>& argv, bool mergeErrors = false,
                          const std::vector<std::string>* environment = nullptr) {
  int outPipe[2], errPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return {};
  if (!mergeErrors && ::pipe2(errPipe, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (const auto& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int nothing = ::open("/dev/null", O_RDONLY);
    ::dup2(nothing, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(mergeErrors ? outPipe[1] : errPipe[1], STDERR_FILENO);
    if (environment)
      ::execve(args[0], args.data(), envp.data());
    else
      ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  Outcome run;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = mergeErrors ? 1 : 2;
  while (open > 0 && ::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace testsupport
