#pragma once

#include <optional>
#include <string_view>

namespace oxmere::helper {

// What a configuration asks the helper to do with the fans.
enum class FanControlMode { system, manual, curve };

constexpr std::string_view toString(FanControlMode mode) {
  switch (mode) {
    case FanControlMode::system: return "system";
    case FanControlMode::manual: return "manual";
    case FanControlMode::curve: return "curve";
  }
  return "system";
}

// Exact, case-sensitive; any other text has no mode.
constexpr std::optional<FanControlMode> fanControlModeFromString(std::string_view text) {
  if (text == "system") return FanControlMode::system;
  if (text == "manual") return FanControlMode::manual;
  if (text == "curve") return FanControlMode::curve;
  return std::nullopt;
}

}  // namespace oxmere::helper
