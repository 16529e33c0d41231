#pragma once

// The ground of the helper's end-to-end tests: a mount namespace of the test's own
// with a fresh tmpfs on /run, so that the helper's fixed paths (socket, lock,
// marker) are the real ones and tests do not collide.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helper/wire/FanControlIdentifiers.h"
#include "platform/ipc/ListeningSocket.h"
#include "platform/ipc/ServicePath.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedProfile.h"

using namespace oxmere;
using namespace oxmere::helper;

namespace testsupport {

// Moves this process into its private /run. Skips the test without root (saying
// what it is needed for), without one of `devices` or without namespaces; the
// caller returns at once when IsSkipped() or HasFatalFailure().
inline void enterPrivateRun(const std::string& rootNeededFor, const std::vector<std::string>& devices = {}) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (" << rootNeededFor << ")";
  for (const auto& device : devices)
    if (::access(device.c_str(), R_OK | W_OK) != 0) GTEST_SKIP() << "needs " << device;
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot make a private mount namespace";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
}

// Makes `directory`, a simulated two-fan machine whose state file is `state`, and
// binds the helper's service socket, which the test holds and hands to each helper
// it starts as the service manager does.
inline platform::ipc::ListeningSocket stageHelper(const std::string& directory, const std::string& state) {
  std::filesystem::create_directories(directory);
  platform::smc::SimulatedMachine::create(state, *platform::smc::SimulatedProfile::named("two-fan-m3"));
  return platform::ipc::ListeningSocket::bind(platform::ipc::servicePath(FanControlIdentifiers::helperID()));
}

struct Spawn {
  std::vector<std::string> arguments;     // arguments[0] is a path
  std::vector<std::string> environment;   // NAME=VALUE added to ours
  std::string output;                     // file for stdout and stderr
  int listeningSocket = -1;               // passed as descriptor 3 (socket activation)
  std::optional<uid_t> user;              // run as this user (and its group id)
  std::optional<rlim_t> descriptorLimit;  // RLIMIT_NOFILE of the child
};

// Starts a program; its process id.
inline pid_t spawn(const Spawn& what) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int out = ::open(what.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  for (const auto& variable : what.environment) ::putenv(const_cast<char*>(variable.c_str()));
  if (what.listeningSocket >= 0) {
    if (what.listeningSocket == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(what.listeningSocket, 3);
    }
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
  }
  if (what.descriptorLimit) {
    const rlimit limit{*what.descriptorLimit, *what.descriptorLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
  }
  if (what.user) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(*what.user) != 0 || ::setuid(*what.user) != 0) ::_exit(126);
  }
  std::vector<char*> argv;
  for (const auto& argument : what.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace testsupport
