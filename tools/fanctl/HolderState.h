#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "helper/records/FanControlSnapshot.h"

namespace oxmere::fanctl {
using namespace oxmere::helper;
}  // namespace oxmere::fanctl

namespace oxmere::fanctl {

// What a running `fanctl hold` tells `fanctl status`, through a small file in its runtime
// directory (one per holder, replaced atomically). The helper's replies say nothing of
// who owns the session, so the file is believed only while its process still runs and,
// when it claims the fans, only if the helper reports a session with its settings.
struct HolderState {
  pid_t pid = 0;
  unsigned long long startTime = 0;  // of the process, from /proc: a reused pid does not match
  std::string profile;
  std::string description;
  std::string state;   // "holding", "waiting", "connecting", "automatic"
  double since = 0;    // seconds since 1970, of the current state
  std::string reason;  // why it waits
  std::string mode;    // "manual", "curve" or "system": what it applies
  long long level = 0;
  std::string curves;  // the stored curve-list text
};

// Where holders keep their files: /run/oxmere-fan-control-holder for root, else
// $XDG_RUNTIME_DIR/oxmere-fan-control-holder.
std::string holderDirectory(bool asRoot);

// The start time of a process as /proc counts it, and whether it runs fanctl; none
// when it has gone.
std::optional<unsigned long long> fanctlStartTime(pid_t pid);

// Writes `state` to its file in `directory` (made when missing), replacing it whole.
bool writeHolderState(const std::string& directory, const HolderState& state);
std::string holderStateFile(const std::string& directory, pid_t pid);

// The states of holders whose process still runs, from every directory `fanctl status`
// looks in.
std::vector<HolderState> runningHolders();

// Whether the helper's snapshot shows the session `state` claims to hold.
bool snapshotShowsHolder(const FanControlSnapshot& snapshot, const HolderState& state);

// Lines for `fanctl status` about the believable holders (empty when none).
std::string holderStatusLines(const FanControlSnapshot& snapshot);

// A running session's kind and level as a person reads it ("curve, level 40%").
std::string sessionSummary(const FanControlSnapshot& snapshot);

}  // namespace oxmere::fanctl
