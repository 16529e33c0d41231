#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/records/FanControlCurve.h"
#include "helper/records/FanControlMode.h"

namespace oxmere::helper {

// What the application asks the helper to do. All three fields always travel on the
// wire, whatever the mode; range rules are the policy's validConfiguration, not decoding.
struct FanControlConfiguration {
  FanControlMode mode = FanControlMode::system;
  int64_t manualLevel = 0;              // used by mode manual only
  std::vector<FanControlCurve> curves;  // used by mode curve only

  // hottestSoC: 50 °C -> 0 %, 70 °C -> 100 %.
  static inline const FanControlCurve defaultCurve{FanControlTemperatureSource::hottestSoC,
                                                   {{50, 0}, {70, 100}}};

  static FanControlConfiguration manual(int64_t level) { return {FanControlMode::manual, level, {}}; }
  static FanControlConfiguration curve(std::vector<FanControlCurve> curves) {
    return {FanControlMode::curve, 100, std::move(curves)};
  }

  // The text form in which a curve list is stored: compact JSON with sorted keys.
  // Fails only when a value cannot be written.
  static std::optional<std::string> encodeCurves(const std::vector<FanControlCurve>& curves);
  // A list is returned only when it decodes strictly and passes the policy's validCurves.
  static std::optional<std::vector<FanControlCurve>> decodeCurves(std::string_view text);
  // encodeCurves of the one-element list holding defaultCurve ("[]" should that fail).
  static std::string defaultCurvesStorage();

  friend bool operator==(const FanControlConfiguration&, const FanControlConfiguration&) = default;
};

}  // namespace oxmere::helper
