#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace oxmere::platform::process {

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

// Where the current thermal state comes from. The simulated machine installs one;
// tests install fakes.
using ThermalStateProvider = std::function<ThermalState()>;

// The system's current thermal state: what the installed provider answers, or
// nominal while none is installed. Thread-safe.
ThermalState currentThermalState();

// Replaces the process-wide provider; an empty function restores the default
// (nominal). Thread-safe; a provider may be replaced while another thread asks.
void setThermalStateProvider(ThermalStateProvider provider);

}  // namespace oxmere::platform::process
