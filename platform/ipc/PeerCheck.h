#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace oxmere::platform::ipc {

// The credentials the kernel recorded for the peer of a connected socket when it connected.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The conditions a program file must meet to be admitted, in the order they are checked;
// the first that fails is the answer.
enum class ExecutableCondition {
  admitted,
  admittedMissing,  // the admitted executable does not exist
  otherProgram,     // not the admitted executable (by canonical path and by file)
  notRegularFile,
  notOwnedByRoot,
  writableByGroupOrOthers,
};

struct ExecutableCheck {
  ExecutableCondition condition = ExecutableCondition::otherProgram;
  // Owner and mode of the file judged, for saying what is wrong with it.
  uid_t owner = 0;
  mode_t mode = 0;
  bool admitted() const { return condition == ExecutableCondition::admitted; }
};

// Judges a running program: `runningPath` is the canonical path it runs (as
// /proc/<pid>/exe names it) and `running` that file's status.
ExecutableCheck checkRunningExecutable(std::string_view runningPath, const struct stat& running,
                                       const std::string& admittedExecutable);

// Judges the program file at `path` (links followed) as if a process ran it; a path
// that does not resolve is another program.
ExecutableCheck checkExecutableFile(const std::string& path, const std::string& admittedExecutable);

// Decides whether the process at the other end of a Unix socket may talk to the
// service: only a process running the admitted executable is let in.
//
// Admitted when the peer's executable (/proc/<pid>/exe) is, canonical path and file
// alike, the admitted executable, and that file is a regular file owned by root that
// neither group nor others may write. Everything else is refused: another program,
// a peer that exited or whose /proc entry cannot be read, a missing admitted file, the
// wrong owner or mode.
//
// Pids can be reused. Where the kernel hands out a pidfd for the peer (SO_PEERPIDFD) the
// check ends by confirming through it that the very process that connected is still
// alive, which pins the pid to it for the whole check. Otherwise the peer's start time is
// read before and after the executable and must be unchanged and not later than the
// check itself. Either way the check sees which program the connecting process runs at
// the time of the check; a process that connects and then hands its socket to another
// process cannot be told apart.
class PeerCheck {
 public:
  enum class Outcome {
    admitted,
    noCredentials,  // the socket has no peer process we can see
    peerGone,       // the peer exited, or its pid changed hands during the check
    executableUnreadable,
    admittedMissing,  // the admitted executable does not exist
    otherProgram,
    untrustedExecutable,  // the admitted file has the wrong type, owner or mode
  };

  struct Verdict {
    Outcome outcome = Outcome::noCredentials;
    std::optional<PeerCredentials> peer;
    bool admitted() const { return outcome == Outcome::admitted; }
  };

  // usePeerPidfd false forces the start-time comparison even where pidfds are available.
  explicit PeerCheck(std::string admittedExecutable, bool usePeerPidfd = true)
      : admittedExecutable_(std::move(admittedExecutable)), usePeerPidfd_(usePeerPidfd) {}

  Verdict check(int socket) const;

  const std::string& admittedExecutable() const { return admittedExecutable_; }

  static std::optional<PeerCredentials> credentials(int socket);

 private:
  Outcome checkExecutable(pid_t pid) const;

  std::string admittedExecutable_;
  bool usePeerPidfd_;
};

const char* describe(PeerCheck::Outcome outcome);

}  // namespace oxmere::platform::ipc
