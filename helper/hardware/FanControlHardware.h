#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "helper/hardware/FanControlHardwareError.h"
#include "helper/records/FanControlConfiguration.h"
#include "helper/records/FanControlFanReading.h"
#include "helper/records/FanControlSnapshot.h"
#include "helper/records/FanControlStopReason.h"
#include "helper/records/FanControlTemperatureReading.h"
#include "helper/sensors/CPUTemperaturePlatform.h"
#include "helper/sensors/TemperatureSensorSelector.h"
#include "helper/smc/SMCClient.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Duration.h"
#include "platform/foundation/Result.h"
#include "platform/process/Clock.h"
#include "platform/smc/Transport.h"

namespace oxmere::helper {

// The machine's fans and temperature sensors behind one SMC connection: discovers
// the fans, reads them, takes them into manual control at a cooling level with
// every write read back, and hands them back to the system's automatic control.
// Expected failures (a key missing, a read or write refused, a fan that will not
// hold) come back as errors; any failure after the first write, or an exception
// unwinding through a takeover, hands the fans back first.
// Not synchronized: use from one thread (or serial queue) at a time.
class FanControlHardware {
 public:
  template <class T>
  using Result = platform::foundation::Result<T, FanControlHardwareError>;

  // Opens the SMC through the process-wide transport; none when it cannot be
  // opened. Pauses, settle times and deadlines are
  // measured and slept on `clock` (a virtual clock in tests).
  static std::unique_ptr<FanControlHardware> create(
      platform::process::Clock& clock = platform::process::Clock::system());
  // The same over the given transport.
  static std::unique_ptr<FanControlHardware> create(std::shared_ptr<platform::smc::Transport> transport,
                                                    platform::process::Clock& clock);

  ~FanControlHardware();
  FanControlHardware(const FanControlHardware&) = delete;
  FanControlHardware& operator=(const FanControlHardware&) = delete;

  // Fails unless every fan can be controlled and is under automatic control now
  // (alreadyControlled when a fan is manual or the force-test flag is set).
  Result<void> validateAutomaticControl();
  // Takes every fan into manual control at `level` (percent) and verifies it.
  Result<std::vector<FanControlFanReading>> startCooling(int64_t level);
  // Moves the fans already under control to `level` and verifies them.
  Result<std::vector<FanControlFanReading>> updateCooling(int64_t level);
  // A fan the last hand-back left under manual control, and why.
  struct ManualFan {
    int64_t index = 0;
    std::string reason;
    friend bool operator==(const ManualFan&, const ManualFan&) = default;
  };
  // What a hand-back achieved. Fans are handed back one by one, so one fan that
  // cannot be read or written never keeps the others manual.
  struct HandBack {
    bool complete = false;  // every fan automatic and the force-test byte clear
    std::vector<ManualFan> manualFans;
    // A failure not tied to one fan (no fan count, the force-test byte).
    std::optional<std::string> problem;
    // One line for the log, naming each fan still manual and why; empty when complete.
    std::string describe() const;
    friend bool operator==(const HandBack&, const HandBack&) = default;
  };

  // Hands every fan it can back to automatic control, each on its own.
  HandBack handBack() noexcept;
  // The same; true once every fan is confirmed automatic.
  bool restoreAutomatic() noexcept;
  // True while every fan still holds the mode and target this object last set.
  bool coolingIsIntact() noexcept;
  // The aggregated temperatures, read afresh; empty when none can be read.
  std::vector<FanControlTemperatureReading> readTemperatures() noexcept;
  // How long a value a check read serves the snapshots that follow it: one
  // watchdog tick, so that a session reads each value once a tick rather than
  // once for the check and again for every status. Any write forgets them.
  static constexpr platform::foundation::Duration sharedReadingLifetime{1};
  // The fans and temperatures together with the given session state.
  Result<FanControlSnapshot> snapshot(bool isCooling, std::optional<platform::foundation::Date> endsAt,
                                      std::optional<FanControlStopReason> stopReason,
                                      std::optional<int64_t> coolingLevel,
                                      std::optional<FanControlConfiguration> configuration);
  // The fans and temperatures with no session.
  Result<FanControlSnapshot> readOnlySnapshot();
  // The same as readOnlySnapshot, for status polling without a session.
  Result<FanControlSnapshot> telemetrySnapshot();
  // Process-wide, computed once (thread-safe) on first use with a separate instance.
  static bool hasControllableFan();

  // The target of each fan as last set by this object, by fan index; empty when idle.
  const std::vector<double>& activeTargets() const;
  // The chip family, determined when the object was created.
  CPUTemperaturePlatform temperaturePlatform() const;

 private:
  // One fan and the keys that describe it; the bounds are read once at discovery.
  struct Fan {
    int64_t index = 0;
    SMCClient::Key actual, minimum, maximum, target, mode;
    double minimumRPM = 0;
    double maximumRPM = 0;
  };
  // A fan as the light telemetry sees it: only its actual-speed key.
  struct TelemetryFan {
    int64_t index = 0;
    SMCClient::Key actual;
  };
  // A fan as a hand-back sees it: its mode key, when one exists.
  struct HandBackFan {
    int64_t index = 0;
    std::optional<SMCClient::Key> mode;
  };
  struct TemperatureKeys {
    std::vector<SMCClient::Key> cpu;
    std::vector<SMCClient::Key> gpu;
  };

  class HandBackOnUnwind;

  FanControlHardware(std::unique_ptr<SMCClient> client, platform::process::Clock& clock);

  // ---- discovery and readings ----
  Result<int64_t> fanCount();
  Result<Fan> discoverFan(int64_t index);
  Result<std::vector<Fan>> discoverControlledFans();
  // The fans to hand back: the controlled fans when known, otherwise each fan's mode
  // key found on its own, so one unreadable fan does not hide the others.
  std::optional<std::vector<HandBackFan>> handBackFans();
  static std::string handBackFailure(const HandBackFan& fan, std::optional<uint8_t> mode,
                                     const std::optional<std::string>& refusal);
  Result<std::vector<FanControlFanReading>> readings(const std::vector<Fan>& fans);
  std::optional<SMCClient::Key> forceTestKey();
  std::vector<TemperatureSensorSelector::KeyReading> temperatureReadings(
      const std::vector<SMCClient::Key>& keys, bool shared);
  // Fails unless every fan's mode is automatic and the force-test byte (if any) is 0.
  Result<void> requireAutomaticControl(const std::vector<Fan>& fans);
  Result<void> requireForceTestClear();

  // ---- writes ----
  bool setByte(uint8_t value, const SMCClient::Key& key, int attempts);
  bool setMode(uint8_t mode, const Fan& fan, platform::foundation::Duration untilUptime);
  bool verifyCooling(const std::vector<Fan>& fans, const std::vector<double>& targets, int passes);
  // Writes mode 1 and the target, then confirms both, with retries.
  bool driveToTarget(const Fan& fan, double target);
  Result<std::vector<double>> coolingTargets(const std::vector<Fan>& fans, int64_t level);
  // True when every fan took mode and target at the first try.
  bool directTakeover(const std::vector<Fan>& fans, const std::vector<double>& targets);
  // Unlocks, spins every fan up to its maximum, then switches the modes.
  bool forcedTakeover(const std::vector<Fan>& fans, const std::vector<double>& targets);
  // Verifies, records the targets and reads the fans; restores on failure.
  Result<std::vector<FanControlFanReading>> finishCooling(const std::vector<Fan>& fans,
                                                          const std::vector<double>& targets);
  // Hands the fans back and gives the failure to return.
  platform::foundation::Failure<FanControlHardwareError> restoreAndFail();
  std::optional<uint8_t> readByte(const SMCClient::Key& key);

  // ---- reads and writes through the value shared with snapshots ----
  // A check's read: afresh, and kept for the snapshots of this tick.
  std::optional<std::vector<uint8_t>> observeBytes(const SMCClient::Key& key);
  std::optional<double> observeValue(const SMCClient::Key& key);
  // The value a check read within the lifetime, or else a fresh read (not kept).
  std::optional<std::vector<uint8_t>> recentBytes(const SMCClient::Key& key);
  std::optional<double> recentValue(const SMCClient::Key& key);
  SMCClient::WriteResult writeBytes(std::span<const uint8_t> bytes, const SMCClient::Key& key);
  SMCClient::WriteResult writeValue(double value, const SMCClient::Key& key);
  Result<std::vector<FanControlFanReading>> readings(const std::vector<Fan>& fans, bool shared);
  std::vector<FanControlTemperatureReading> temperatures(bool shared);
  struct SharedReading {
    std::vector<uint8_t> bytes;
    platform::foundation::Duration uptime{0};
  };
  std::unordered_map<uint32_t, SharedReading> sharedReadings_;  // by key code

  std::unique_ptr<SMCClient> client;
  platform::process::Clock& clock;
  std::optional<std::vector<Fan>> controlledFans;
  std::optional<std::vector<TelemetryFan>> telemetryFans;
  std::optional<SMCClient::Key> cachedForceTestKey;
  bool didDiscoverForceTestKey = false;
  std::vector<double> activeTargets_;
  std::optional<TemperatureKeys> temperatureKeys;
  CPUTemperaturePlatform temperaturePlatform_;
};

}  // namespace oxmere::helper
