/*
 * Decides which fault applies to an operation, and carries out the events that mimic another
 * program. consume changes the counters in the State's list, so call it once per operation; hidden
 * only looks.
 */
#include <algorithm>

#include "platform/smc/simulated/SimulatedMachineState.h"

namespace oxmere::platform::smc::simulation {

namespace {

bool active(const SimulatedFault& fault, double now) { return !fault.at || *fault.at <= now; }

}  // namespace

// The fault of `kind` that spoils this operation on `key`, counting it.
std::optional<SimulatedFault> consume(State& state, SimulatedFault::Kind kind, std::string_view key,
                                      double now) {
  // The first match with no skip left wins, and earlier matches each spend one skip. With two
  // matching faults of skip 1 and skip 0, the first operation is hit by the second fault, the next
  // by the first.
  for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
    if (it->kind != kind || !it->matches(key) || !active(*it, now)) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    ++it->fired;
    // Copied before the erase below, which would destroy the element.
    SimulatedFault applied = *it;
    if (it->times && --*it->times <= 0) state.faults.erase(it);
    return applied;
  }
  return std::nullopt;
}

bool hidden(const State& state, std::string_view key, double now) {
  return std::any_of(state.faults.begin(), state.faults.end(), [&](const SimulatedFault& fault) {
    return fault.kind == SimulatedFault::Kind::hideKey && fault.matches(key) && active(fault, now);
  });
}

bool isEvent(const SimulatedFault& fault) {
  return fault.kind == SimulatedFault::Kind::otherProgramTakesFan ||
         fault.kind == SimulatedFault::Kind::otherProgramSetsTarget;
}

void applyOtherProgram(State& state, const SimulatedFault& fault) {
  if (fault.fan < 0 || static_cast<std::size_t>(fault.fan) >= state.fans.size()) return;
  auto& fan = state.fans[static_cast<std::size_t>(fault.fan)];
  if (fault.kind == SimulatedFault::Kind::otherProgramTakesFan) {
    fan.mode = 1;
    fan.manualPending = false;
    if (fault.amount > 0) fan.target = fault.amount;
  } else {
    fan.target = fault.amount;
  }
}

}  // namespace oxmere::platform::smc::simulation
