#pragma once

#include <sys/types.h>

#include <string>

#include "platform/foundation/UniqueFd.h"

namespace oxmere::helper {

// The two files that coordinate fan control across helper processes and restarts.
//
// The lock file carries an exclusive advisory lock while a process runs a session
// or must still restore the fans; it is created on first use and never deleted.
// The marker file exists exactly while the fans may be under manual control: it is
// written and flushed before the first fan is touched and removed only after
// automatic control was confirmed, so a successor finds what a crashed run left.
//
// Only regular files owned by the trusted owner (root, unless a test says otherwise)
// with one link and no group or other permission bits are trusted. Not thread-safe: every call comes from the
// controller's queue.
class FanControlOwnership {
 public:
  static constexpr const char* defaultLockPath = "/var/run/oxmere-fan-control.lock";
  static constexpr const char* defaultMarkerPath = "/var/run/oxmere-fan-control.active";

  FanControlOwnership() : FanControlOwnership(defaultLockPath, defaultMarkerPath) {}
  FanControlOwnership(std::string lockPath, std::string markerPath, uid_t trustedOwner = 0);
  ~FanControlOwnership();

  FanControlOwnership(const FanControlOwnership&) = delete;
  FanControlOwnership& operator=(const FanControlOwnership&) = delete;

  // Takes the lock if not already held; true when it is held afterwards. Never waits.
  bool acquire();
  // Drops the lock if held.
  void release();
  bool isHeld() const { return static_cast<bool>(lockFile); }

  // True when a trusted marker file exists (a symbolic link never counts).
  bool markerExists() const;
  // Creates, writes and syncs a new marker; needs the lock and no trusted marker.
  bool createMarker();
  // Deletes a trusted marker; true when no trusted marker remains.
  bool removeMarker();

  // The trust test applied to an open descriptor.
  static bool secureRegularFile(int descriptor, uid_t trustedOwner = 0);

  const std::string lockPath;
  const std::string markerPath;
  const uid_t trustedOwner;

 private:
  platform::foundation::UniqueFd lockFile;
};

}  // namespace oxmere::helper
