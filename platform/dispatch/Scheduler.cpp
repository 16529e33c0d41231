#include "platform/dispatch/Scheduler.h"

namespace oxmere::platform::dispatch {

namespace {
// Here, in the one shared library, so that a driven scheduler linked into any
// program and the groups of this library see the same mark.
thread_local Scheduler* drivenScheduler = nullptr;
}  // namespace

std::optional<bool> Scheduler::driveUntil(const std::function<bool()>&, foundation::Duration) {
  return std::nullopt;
}

Scheduler* Scheduler::drivenOnThisThread() { return drivenScheduler; }

Scheduler::DrivingScope::DrivingScope(Scheduler* scheduler) : previous_(drivenScheduler) {
  drivenScheduler = scheduler;
}

Scheduler::DrivingScope::~DrivingScope() { drivenScheduler = previous_; }

}  // namespace oxmere::platform::dispatch
