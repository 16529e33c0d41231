/*
 * Moves the simulated machine's fans and temperature forward in time. For an existing state,
 * advance() cuts the elapsed time at due events, and integrate() covers each piece in small calls
 * of step(). Fans and temperature feed each other: warmth raises the automatic target, faster fans
 * lower the equilibrium, and the temperature drifts toward it. Forced switches are settled between
 * the pieces, because they depend on the uptime reached.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/smc/simulated/SimulatedMachineState.h"

namespace oxmere::platform::smc::simulation {

using process::ThermalState;

namespace {

constexpr double fanSlewRPMPerSecond = 1500;
constexpr double thermalTimeConstant = 20;  // seconds
constexpr double longestCatchUp = 3600;     // beyond this the machine has settled anyway
constexpr double automaticFloor = 60;       // °C where automatic control starts to raise the fans
constexpr double automaticSpan = 30;        // °C from the minimum to the maximum speed

std::uint8_t automaticModeByte(const SimulatedProfile& profile) {
  return profile.takeover == SimulatedProfile::Takeover::forced ? 3 : 0;
}

double equilibriumTemperature(const State& state) {
  double cooling = 0;
  for (std::size_t i = 0; i < state.fans.size(); ++i) {
    const double maximum = state.profile->fans[i].maximumRPM;
    if (maximum > 0) cooling += state.fans[i].actual / maximum;
  }
  if (!state.fans.empty()) cooling /= static_cast<double>(state.fans.size());
  return state.ambient + (18 + 77 * state.load) * (1 - 0.5 * std::clamp(cooling, 0.0, 1.0));
}

}  // namespace

bool isAutomatic(std::uint8_t mode) { return mode == 0 || mode == 3; }

// Linear between 60 and 90 °C and flat outside: at 75 °C a 1200 to 5700 RPM fan gets 1200 + 0.5 *
// 4500 = 3450.
double automaticTarget(const SimulatedProfile::Fan& fan, double temperature) {
  const double fraction = std::clamp((temperature - automaticFloor) / automaticSpan, 0.0, 1.0);
  return fan.minimumRPM + fraction * (fan.maximumRPM - fan.minimumRPM);
}

// A non-zero force-test byte suspends the control even while the mode still reads automatic, so
// the fan keeps its last target.
bool automaticControlRuns(const State& state, std::size_t fan) {
  return isAutomatic(state.fans[fan].mode) && state.forceTest == 0;
}

double gpuTemperature(const State& state) { return state.cpuTemperature - 4 + 6 * state.load; }

ThermalState thermalStateOf(const State& state) {
  if (state.thermalOverride) return *state.thermalOverride;
  if (state.cpuTemperature >= 100) return ThermalState::critical;
  if (state.cpuTemperature >= 90) return ThermalState::serious;
  if (state.cpuTemperature >= 80) return ThermalState::fair;
  return ThermalState::nominal;
}

void settleForcedSwitch(State& state, double now) {
  if (state.profile->takeover != SimulatedProfile::Takeover::forced || state.forceTest == 0 ||
      !state.unlockedAt)
    return;
  // With an unlock at 100 and a delay of 4, the switch completes from 104 on, that moment
  // included.
  if (now < *state.unlockedAt + state.profile->manualSwitchDelay) return;
  for (auto& fan : state.fans) {
    if (!fan.manualPending) continue;
    fan.mode = 1;
    fan.manualPending = false;
  }
}

namespace {

// Fans move first, using the temperature left by the previous step; the temperature then relaxes
// toward the equilibrium of the new speeds. In 0.1 s a fan changes by at most 150 RPM, and min/max
// stop it at the goal instead of overshooting.
void step(State& state, double seconds) {
  for (std::size_t i = 0; i < state.fans.size(); ++i) {
    auto& fan = state.fans[i];
    const auto& spec = state.profile->fans[i];
    if (automaticControlRuns(state, i)) fan.target = automaticTarget(spec, state.cpuTemperature);
    const double goal = std::clamp(fan.target, spec.minimumRPM, spec.maximumRPM);
    const double change = fanSlewRPMPerSecond * seconds;
    fan.actual =
        fan.actual < goal ? std::min(goal, fan.actual + change) : std::max(goal, fan.actual - change);
  }
  // The exponential form never overshoots, whatever the step length; one second closes about 4.9%
  // of the gap.
  const double relax = 1 - std::exp(-seconds / thermalTimeConstant);
  state.cpuTemperature += (equilibriumTemperature(state) - state.cpuTemperature) * relax;
}

void integrate(State& state, double until) {
  double remaining = std::min(until - state.uptime, longestCatchUp);
  // Coarse steps bound the work: a 90 s gap takes 1 s steps, and the longest catch-up about 3600
  // of them.
  const double stepSize = remaining > 60 ? 1.0 : 0.1;
  while (remaining > 1e-9) {
    const double h = std::min(stepSize, remaining);
    step(state, h);
    remaining -= h;
  }
  // Set directly, not summed from the steps, so time cut off by the cap counts as passed and
  // rounding does not build up.
  state.uptime = until;
}

}  // namespace

// Brings the state to `now`, applying scheduled events at their time.
void advance(State& state, double now) {
  if (now < state.uptime) {
    // Another clock (or a reboot): restart the timeline without simulating backwards.
    state.uptime = now;
    // An unlock time ahead of the new clock would hold a pending switch back for longer than its
    // delay.
    if (state.unlockedAt && *state.unlockedAt > now) state.unlockedAt = now;
    return;
  }
  for (;;) {
    auto next = state.faults.end();
    for (auto it = state.faults.begin(); it != state.faults.end(); ++it)
      if (isEvent(*it) && it->at && *it->at <= now && (next == state.faults.end() || *it->at < *next->at))
        next = it;
    if (next == state.faults.end()) break;
    // An event dated before the uptime already reached happens now, since the state cannot go
    // back.
    const double at = std::max(*next->at, state.uptime);
    integrate(state, at);
    settleForcedSwitch(state, at);
    applyOtherProgram(state, *next);
    // Erasing invalidates the iterators, so the search starts afresh for the next earliest event.
    state.faults.erase(next);
  }
  settleForcedSwitch(state, state.uptime);
  integrate(state, now);
  settleForcedSwitch(state, now);
}

State freshState(std::shared_ptr<const Model> model, double now) {
  State state;
  state.model = std::move(model);
  // Points into the model that the state itself keeps alive, so the model has to be set first.
  state.profile = &state.model->profile;
  const SimulatedProfile& profile = *state.profile;
  state.uptime = now;
  state.cpuTemperature = 42;
  for (const auto& spec : profile.fans)
    state.fans.push_back({spec.minimumRPM, spec.minimumRPM, automaticModeByte(profile), false});
  return state;
}

}  // namespace oxmere::platform::smc::simulation
