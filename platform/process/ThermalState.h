#pragma once

#include <optional>
#include <string_view>

namespace platform::process {

// The system's thermal pressure, in rising order.
enum class ThermalState { nominal, fair, serious, critical };

constexpr std::string_view toString(ThermalState state) {
  switch (state) {
    case ThermalState::nominal: return "nominal";
    case ThermalState::fair: return "fair";
    case ThermalState::serious: return "serious";
    case ThermalState::critical: return "critical";
  }
  return "nominal";
}

constexpr std::optional<ThermalState> thermalStateFromString(std::string_view text) {
  if (text == "nominal") return ThermalState::nominal;
  if (text == "fair") return ThermalState::fair;
  if (text == "serious") return ThermalState::serious;
  if (text == "critical") return ThermalState::critical;
  return std::nullopt;
}

}  // namespace platform::process
