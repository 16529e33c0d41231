#pragma once

// A seeded, reproducible fault campaign: random fault schedules against taking
// the fans, changing their level and handing them back on the simulated machine,
// on virtual time. The property checked: whenever an operation fails after it has
// written anything, every fan is already back under automatic control with the
// force-test byte clear, unless a fault that never ends keeps it from being
// returned, in which case restoreAutomatic must say so (false) and must succeed
// once the fault is gone.

#include <cstdint>
#include <string>
#include <vector>

namespace hardwaretest {

struct CampaignResult {
  int schedules = 0;
  int succeeded = 0;
  int failedBeforeAnyWrite = 0;
  int failedAfterWriting = 0;
  int persistentSchedules = 0;
  int honestRestoreFailures = 0;        // restoreAutomatic said false while a fault kept a fan manual
  int takenByAnotherProgram = 0;        // a fan taken after our restore had returned it
  int fansLeftManual = 0;               // the violations: must stay 0
  int unreadableFansNamed = 0;          // recovery: the fan that could not be read, reported as such
  std::vector<std::string> violations;  // the first few, with what reproduces them
};

// Runs `count` schedules derived from `seed`, from schedule number `first` on;
// the same seed gives the same run, and one schedule can be replayed alone.
CampaignResult runFaultCampaign(std::uint64_t seed, int count, int first = 0);

// The recovery kind: a run dies while it drives the fans, and when the next one
// starts, one fan's mode cannot be read (a lost channel, a driver that answers an
// error), sometimes with transient faults elsewhere. A fresh hardware object, which
// has discovered nothing yet, hands back: every other fan must be automatic, the
// report must name the unreadable fan, and once the channel is back the hand-back
// must complete. Counted as fans left manual: any fan that could have been handed
// back and was not.
CampaignResult runRecoveryCampaign(std::uint64_t seed, int count, int first = 0);

}  // namespace hardwaretest
