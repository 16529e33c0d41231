#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "helper/wire/FanControlConfiguration.h"
#include "helper/wire/FanControlFanReading.h"
#include "helper/wire/FanControlStopReason.h"
#include "helper/wire/FanControlTemperatureReading.h"
#include "platform/foundation/Date.h"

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
