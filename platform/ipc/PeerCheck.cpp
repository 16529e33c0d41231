#include "platform/ipc/PeerCheck.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "platform/foundation/UniqueFd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers lack the name
#endif

namespace oxmere::platform::ipc {

namespace {

using Outcome = PeerCheck::Outcome;

std::string procPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// A vanished process and an unreadable entry are different refusals.
Outcome procFailure(int error) {
  return error == ENOENT || error == ESRCH ? Outcome::peerGone : Outcome::executableUnreadable;
}

// Start time of a process in clock ticks since boot (field 22 of its stat file).
std::optional<unsigned long long> startTime(pid_t pid) {
  std::ifstream in(procPath(pid, "stat"));
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in field 2 may hold spaces and parentheses; fields resume after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int index = 3; index < 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

unsigned long long bootTicksNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(now.tv_sec) * hz +
         static_cast<unsigned long long>(now.tv_nsec) * hz / 1000000000ULL;
}

std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

std::optional<PeerCredentials> PeerCheck::credentials(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
    return std::nullopt;
  return PeerCredentials{peer.pid, peer.uid, peer.gid};
}

ExecutableCheck checkRunningExecutable(std::string_view runningPath, const struct stat& running,
                                       const std::string& admittedExecutable) {
  using Condition = ExecutableCondition;
  const auto admittedPath = canonical(admittedExecutable);
  struct stat admitted {};
  if (!admittedPath || ::stat(admittedPath->c_str(), &admitted) != 0) return {Condition::admittedMissing};
  ExecutableCheck check{Condition::otherProgram, running.st_uid, running.st_mode};
  // Path and file both: a hard link elsewhere or a replaced path is another program.
  if (runningPath != *admittedPath || running.st_dev != admitted.st_dev || running.st_ino != admitted.st_ino)
    return check;
  if (!S_ISREG(running.st_mode))
    check.condition = Condition::notRegularFile;
  else if (running.st_uid != 0)
    check.condition = Condition::notOwnedByRoot;
  else if ((running.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    check.condition = Condition::writableByGroupOrOthers;
  else
    check.condition = Condition::admitted;
  return check;
}

ExecutableCheck checkExecutableFile(const std::string& path, const std::string& admittedExecutable) {
  const auto resolved = canonical(path);
  struct stat file {};
  if (!resolved || ::stat(resolved->c_str(), &file) != 0) {
    // Nothing runs there: judged against an empty path it can only be missing or another program.
    return checkRunningExecutable({}, file, admittedExecutable);
  }
  return checkRunningExecutable(*resolved, file, admittedExecutable);
}

Outcome PeerCheck::checkExecutable(pid_t pid) const {
  const std::string exe = procPath(pid, "exe");
  char target[PATH_MAX];
  const ssize_t length = ::readlink(exe.c_str(), target, sizeof target);
  if (length < 0) return procFailure(errno);
  if (static_cast<std::size_t>(length) >= sizeof target) return Outcome::executableUnreadable;
  // The file the process actually runs, even if its path was replaced since.
  struct stat running {};
  if (::stat(exe.c_str(), &running) != 0) return procFailure(errno);

  switch (checkRunningExecutable(std::string_view(target, static_cast<std::size_t>(length)), running,
                                 admittedExecutable_)
              .condition) {
    case ExecutableCondition::admitted: return Outcome::admitted;
    case ExecutableCondition::admittedMissing: return Outcome::admittedMissing;
    case ExecutableCondition::otherProgram: return Outcome::otherProgram;
    case ExecutableCondition::notRegularFile:
    case ExecutableCondition::notOwnedByRoot:
    case ExecutableCondition::writableByGroupOrOthers: return Outcome::untrustedExecutable;
  }
  return Outcome::otherProgram;
}

PeerCheck::Verdict PeerCheck::check(int socket) const {
  const auto checkStarted = bootTicksNow();
  const auto peer = credentials(socket);
  // pid 0: the peer lives in a pid namespace we cannot see into.
  if (!peer || peer->pid <= 0) return {Outcome::noCredentials, peer};
  const pid_t pid = peer->pid;

  if (usePeerPidfd_) {
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0) {
      const foundation::UniqueFd owned(pidfd);
      Outcome outcome = checkExecutable(pid);
      // Still alive means the pid still named the process that connected while we read /proc.
      if (outcome == Outcome::admitted && ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) {
        outcome = Outcome::peerGone;
      }
      return {outcome, peer};
    }
    if (errno != ENOPROTOOPT && errno != EINVAL && errno != EOPNOTSUPP) return {Outcome::peerGone, peer};
  }

  const auto before = startTime(pid);
  if (!before || *before > checkStarted) return {Outcome::peerGone, peer};
  Outcome outcome = checkExecutable(pid);
  if (outcome == Outcome::admitted && startTime(pid) != before) outcome = Outcome::peerGone;
  return {outcome, peer};
}

const char* describe(PeerCheck::Outcome outcome) {
  switch (outcome) {
    case Outcome::admitted: return "admitted";
    case Outcome::noCredentials: return "no peer credentials";
    case Outcome::peerGone: return "peer process gone";
    case Outcome::executableUnreadable: return "peer executable unreadable";
    case Outcome::admittedMissing: return "admitted executable missing";
    case Outcome::otherProgram: return "peer runs another program";
    case Outcome::untrustedExecutable: return "admitted executable has the wrong type, owner or mode";
  }
  return "refused";
}

}  // namespace oxmere::platform::ipc
