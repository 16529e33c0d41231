#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "helper/hardware/CPUTemperaturePlatform.h"
#include "helper/hardware/FanControlHardwareError.h"
#include "helper/wire/FanControlConfiguration.h"
#include "helper/wire/FanControlFanReading.h"
#include "helper/wire/FanControlSnapshot.h"
#include "helper/wire/FanControlStopReason.h"
#include "helper/wire/FanControlTemperatureReading.h"
#include "platform/foundation/Date.h"
#include "platform/process/Clock.h"
#include "platform/smc/Transport.h"

class SMCClient;

// The machine's fans and temperature sensors behind one SMC connection: discovers
// the fans, reads them, takes them into manual control at a cooling level with
// every write read back, and hands them back to the system's automatic control.
// Any failure after the first write hands the fans back before it is thrown.
// Not synchronized: use from one thread (or serial queue) at a time.
class FanControlHardware {
 public:
  // Opens the SMC through the process-wide transport (the simulated machine on
  // Linux); none when it cannot be opened. Pauses, settle times and deadlines are
  // measured and slept on `clock` (a virtual clock in tests).
  static std::unique_ptr<FanControlHardware> create(
      platform::process::Clock& clock = platform::process::Clock::system());
  // The same over the given transport.
  static std::unique_ptr<FanControlHardware> create(std::shared_ptr<platform::smc::Transport> transport,
                                                    platform::process::Clock& clock);

  ~FanControlHardware();
  FanControlHardware(const FanControlHardware&) = delete;
  FanControlHardware& operator=(const FanControlHardware&) = delete;

  // Throws unless every fan can be controlled and is under automatic control now
  // (alreadyControlled when a fan is manual or the force-test flag is set).
  void validateAutomaticControl();
  // Takes every fan into manual control at `level` (percent) and verifies it.
  std::vector<FanControlFanReading> startCooling(int64_t level);
  // Moves the fans already under control to `level` and verifies them.
  std::vector<FanControlFanReading> updateCooling(int64_t level);
  // Hands every fan back to automatic control; true once that is confirmed.
  bool restoreAutomatic() noexcept;
  // True while every fan still holds the mode and target this object last set.
  bool coolingIsIntact() noexcept;
  // The aggregated temperatures; empty when none can be read.
  std::vector<FanControlTemperatureReading> readTemperatures() noexcept;
  // The fans and temperatures together with the given session state.
  FanControlSnapshot snapshot(bool isCooling, std::optional<platform::foundation::Date> endsAt,
                              std::optional<FanControlStopReason> stopReason,
                              std::optional<int64_t> coolingLevel,
                              std::optional<FanControlConfiguration> configuration);
  // The fans and temperatures with no session.
  FanControlSnapshot readOnlySnapshot();
  // The same as readOnlySnapshot, for status polling without a session.
  FanControlSnapshot telemetrySnapshot();
  // Process-wide, computed once (thread-safe) on first use with a separate instance.
  static bool hasControllableFan();

  // The target of each fan as last set by this object, by fan index; empty when idle.
  const std::vector<double>& activeTargets() const;
  // The chip family, determined when the object was created.
  CPUTemperaturePlatform temperaturePlatform() const;

 private:
  FanControlHardware(std::unique_ptr<SMCClient> smc, platform::process::Clock& clock);

  std::unique_ptr<SMCClient> smc;
  platform::process::Clock& clock;
  CPUTemperaturePlatform platform_;
  std::vector<double> activeTargets_;
};
