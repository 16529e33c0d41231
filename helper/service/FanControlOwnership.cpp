/*
 * Keeps two files that decide who may drive the fans: a lock held through flock, which ends with
 * the process, and a marker, which outlives it and tells the next start that fans may still be
 * manual. The marker is created only while the lock is held.
 */
#include "helper/service/FanControlOwnership.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/foundation/Descriptors.h"

namespace oxmere::helper {

namespace {

using platform::foundation::UniqueFd;

constexpr char kMarkerContent[] = {'v', '1', '\n'};

bool trusted(const struct stat& status, uid_t owner) {
  // Wants a regular file of the expected owner with no rights for group or others and no second
  // hard link. Mode 0600 & 077 is 0 and passes; 0640 & 077 is 040 and fails.
  return status.st_uid == owner && S_ISREG(status.st_mode) && (status.st_mode & 077) == 0 &&
         status.st_nlink == 1;
}

}  // namespace

FanControlOwnership::FanControlOwnership(std::string lockPath, std::string markerPath, uid_t trustedOwner)
    : lockPath(std::move(lockPath)), markerPath(std::move(markerPath)), trustedOwner(trustedOwner) {}

FanControlOwnership::~FanControlOwnership() { release(); }

bool FanControlOwnership::acquire() {
  if (lockFile) return true;
  UniqueFd descriptor(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!descriptor) return false;
  // LOCK_NB makes a lock held elsewhere fail at once, where waiting would block the caller.
  if (!secureRegularFile(descriptor.get(), trustedOwner) || ::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0)
    return false;
  lockFile = std::move(descriptor);
  return true;
}

void FanControlOwnership::release() {
  if (!lockFile) return;
  ::flock(lockFile.get(), LOCK_UN);
  lockFile.reset();
}

bool FanControlOwnership::secureRegularFile(int descriptor, uid_t trustedOwner) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && trusted(status, trustedOwner);
}

bool FanControlOwnership::markerExists() const {
  struct stat status {};
  // lstat does not follow a symbolic link, so a link at this path counts as no marker.
  return ::lstat(markerPath.c_str(), &status) == 0 && trusted(status, trustedOwner);
}

bool FanControlOwnership::createMarker() {
  if (!lockFile || markerExists()) return false;
  UniqueFd descriptor(::open(markerPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!descriptor) return false;
  // Someone else's file at our path: leave it for an administrator to see.
  if (!secureRegularFile(descriptor.get(), trustedOwner)) return false;
  const bool written = platform::foundation::writeAll(descriptor.get(), kMarkerContent, sizeof kMarkerContent) ==
                       sizeof kMarkerContent;
  const bool synced = written && ::fsync(descriptor.get()) == 0;
  descriptor.reset();
  if (synced) return true;
  // Never leave a half-written marker behind.
  ::unlink(markerPath.c_str());
  return false;
}

bool FanControlOwnership::removeMarker() {
  // A marker that is already gone counts as removed, so a repeated restore can succeed.
  if (!markerExists()) return true;
  return ::unlink(markerPath.c_str()) == 0;
}

}  // namespace oxmere::helper
