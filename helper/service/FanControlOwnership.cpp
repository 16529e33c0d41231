#include "helper/service/FanControlOwnership.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr char kMarkerContent[] = {'v', '1', '\n'};

bool trusted(const struct stat& status, uid_t owner) {
  return status.st_uid == owner && S_ISREG(status.st_mode) && (status.st_mode & 077) == 0 &&
         status.st_nlink == 1;
}

bool writeAll(int descriptor, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(descriptor, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

FanControlOwnership::FanControlOwnership(std::string lockPath, std::string markerPath, uid_t trustedOwner)
    : lockPath(std::move(lockPath)), markerPath(std::move(markerPath)), trustedOwner(trustedOwner) {}

FanControlOwnership::~FanControlOwnership() { release(); }

bool FanControlOwnership::acquire() {
  if (lockFile >= 0) return true;
  const int descriptor = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) return false;
  if (!secureRegularFile(descriptor, trustedOwner) || ::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    ::close(descriptor);
    return false;
  }
  lockFile = descriptor;
  return true;
}

void FanControlOwnership::release() {
  if (lockFile < 0) return;
  ::flock(lockFile, LOCK_UN);
  ::close(lockFile);
  lockFile = -1;
}

bool FanControlOwnership::secureRegularFile(int descriptor, uid_t trustedOwner) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && trusted(status, trustedOwner);
}

bool FanControlOwnership::markerExists() const {
  struct stat status {};
  return ::lstat(markerPath.c_str(), &status) == 0 && trusted(status, trustedOwner);
}

bool FanControlOwnership::createMarker() {
  if (lockFile < 0 || markerExists()) return false;
  const int descriptor = ::open(markerPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor < 0) return false;
  if (!secureRegularFile(descriptor, trustedOwner)) {
    // Someone else's file at our path: leave it for an administrator to see.
    ::close(descriptor);
    return false;
  }
  const bool written = writeAll(descriptor, kMarkerContent, sizeof kMarkerContent);
  const bool synced = written && ::fsync(descriptor) == 0;
  ::close(descriptor);
  if (synced) return true;
  // Never leave a half-written marker behind.
  ::unlink(markerPath.c_str());
  return false;
}

bool FanControlOwnership::removeMarker() {
  if (!markerExists()) return true;
  return ::unlink(markerPath.c_str()) == 0;
}
