/*
 * Explains in a sentence why a client program would or would not be admitted by the helper, and
 * finds the path of the running program. The file check itself is done by checkExecutableFile; the
 * code here turns the condition it reports, with the owner or mode where they matter, into text
 * with a remedy where there is one.
 */
#include "tools/fanctl/Admission.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "platform/ipc/PeerCheck.h"

namespace oxmere::fanctl {
namespace {

// Keeps the twelve permission bits and drops the file type: 0100775 becomes "0775". Four digits
// and the terminator fit the buffer.
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string admissionDiagnosis(const std::string& self, const std::string& admitted) {
  const std::string rebuild =
      "or configure the build with -DOXMERE_ADMITTED_CLIENT=<installed fanctl> and "
      "reinstall the helper";
  const auto check = platform::ipc::checkExecutableFile(self, admitted);
  using Condition = platform::ipc::ExecutableCondition;
  // There is no default: a condition added without a case would reach the final text, which says
  // that the program is admitted.
  switch (check.condition) {
    case Condition::admittedMissing:
      return "the admitted client program " + admitted + " does not exist: install fanctl there, " + rebuild;
    case Condition::otherProgram:
      return "this program (" + self + ") is not the admitted client program " + admitted + ": run " +
             admitted + " instead, " + rebuild;
    case Condition::notRegularFile:
      return "the admitted client program " + admitted + " is not a regular file";
    case Condition::notOwnedByRoot:
      return "the admitted client program " + admitted + " is owned by uid " + std::to_string(check.owner) +
             ", not root: as root, run chown root " + admitted;
    case Condition::writableByGroupOrOthers:
      return "the admitted client program " + admitted + " is writable by its group or others (mode " +
             octal(check.mode) + "): as root, run chmod go-w " + admitted;
    case Condition::admitted: break;
  }
  return "this program is the admitted client program " + admitted +
         ", owned by root and writable by no one else; the running helper may admit another path (it was "
         "built "
         "separately) or it stopped";
}

std::string runningExecutable() {
  char target[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target);
  // readlink adds no terminator and cuts a long path silently, so a completely filled buffer
  // counts as failure. The fallback is the link itself, which still leads to the executable.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return "/proc/self/exe";
  return std::string(target, static_cast<size_t>(length));
}

}  // namespace oxmere::fanctl
