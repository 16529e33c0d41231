#pragma once

#include <optional>
#include <string_view>

namespace oxmere::helper {

// Why a command failed. authorizationRequired and helperUnavailable belong to the
// application; the helper never sends them.
enum class FanControlErrorCode {
  noFans,
  unsupportedHardware,
  alreadyControlled,
  authorizationRequired,
  helperUnavailable,
  controlFailed,
};

constexpr std::string_view toString(FanControlErrorCode code) {
  switch (code) {
    case FanControlErrorCode::noFans: return "noFans";
    case FanControlErrorCode::unsupportedHardware: return "unsupportedHardware";
    case FanControlErrorCode::alreadyControlled: return "alreadyControlled";
    case FanControlErrorCode::authorizationRequired: return "authorizationRequired";
    case FanControlErrorCode::helperUnavailable: return "helperUnavailable";
    case FanControlErrorCode::controlFailed: return "controlFailed";
  }
  return "controlFailed";
}

// Exact, case-sensitive; any other text has no code.
constexpr std::optional<FanControlErrorCode> fanControlErrorCodeFromString(std::string_view text) {
  for (auto code : {FanControlErrorCode::noFans, FanControlErrorCode::unsupportedHardware,
                    FanControlErrorCode::alreadyControlled, FanControlErrorCode::authorizationRequired,
                    FanControlErrorCode::helperUnavailable, FanControlErrorCode::controlFailed}) {
    if (toString(code) == text) return code;
  }
  return std::nullopt;
}

}  // namespace oxmere::helper
