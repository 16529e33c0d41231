#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "helper/records/FanControlConfiguration.h"
#include "helper/records/FanControlFanReading.h"
#include "helper/records/FanControlStopReason.h"
#include "helper/records/FanControlTemperatureReading.h"
#include "platform/foundation/Date.h"

namespace oxmere::helper {

// The picture of fans, temperatures and session returned with every reply.
struct FanControlSnapshot {
  std::vector<FanControlFanReading> fans;  // empty when no hardware could be read
  bool isCooling = false;
  std::optional<platform::foundation::Date> endsAt;  // wall-clock end of a timed session
  std::optional<FanControlStopReason> stopReason;    // why the last session ended
  std::optional<int64_t> coolingLevel;               // level the running session applies
  std::optional<FanControlConfiguration> configuration;
  std::optional<std::vector<FanControlTemperatureReading>> temperatures;

  // No fans, not cooling, nothing else: encodes as {"fans":[],"isCooling":false}.
  static const FanControlSnapshot empty;

  friend bool operator==(const FanControlSnapshot&, const FanControlSnapshot&) = default;
};

inline const FanControlSnapshot FanControlSnapshot::empty{};

}  // namespace oxmere::helper
