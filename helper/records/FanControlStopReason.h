/*
 * Names the reasons a cooling session can end and converts each to and from its text form. Both
 * directions rest on the spellings in toString, so a reason that is written out can be read back
 * unchanged.
 */
#pragma once

#include <optional>
#include <string_view>

namespace oxmere::helper {

// Why the last cooling session ended.
enum class FanControlStopReason {
  timeLimit,
  appDisconnected,
  heartbeatLost,
  hardwareChanged,
  thermalPressure,
  temperatureUnavailable,
  recovery,
};

constexpr std::string_view toString(FanControlStopReason reason) {
  switch (reason) {
    case FanControlStopReason::timeLimit: return "timeLimit";
    case FanControlStopReason::appDisconnected: return "appDisconnected";
    case FanControlStopReason::heartbeatLost: return "heartbeatLost";
    case FanControlStopReason::hardwareChanged: return "hardwareChanged";
    case FanControlStopReason::thermalPressure: return "thermalPressure";
    case FanControlStopReason::temperatureUnavailable: return "temperatureUnavailable";
    case FanControlStopReason::recovery: return "recovery";
  }
  // Reached only by a value that matches no enumerator, such as one made by a cast; without it the
  // function would run off its end.
  return "timeLimit";
}

// Exact, case-sensitive; any other text has no reason.
constexpr std::optional<FanControlStopReason> fanControlStopReasonFromString(std::string_view text) {
  // This list is kept by hand: a reason added to the enum but not here would still be written by
  // toString, yet reading it back would give nullopt.
  for (auto reason : {FanControlStopReason::timeLimit, FanControlStopReason::appDisconnected,
                      FanControlStopReason::heartbeatLost, FanControlStopReason::hardwareChanged,
                      FanControlStopReason::thermalPressure, FanControlStopReason::temperatureUnavailable,
                      FanControlStopReason::recovery}) {
    if (toString(reason) == text) return reason;
  }
  return std::nullopt;
}

}  // namespace oxmere::helper
