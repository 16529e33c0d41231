#include "helper/hardware/FanControlHardware.h"

#include "helper/hardware/TemperatureSensorSelector.h"
#include "helper/smc/SMCClient.h"

FanControlHardware::FanControlHardware(std::unique_ptr<SMCClient> smc, platform::process::Clock& clock)
    : smc(std::move(smc)), clock(clock), platform_(CPUTemperaturePlatform::generic) {}

FanControlHardware::~FanControlHardware() = default;

std::unique_ptr<FanControlHardware> FanControlHardware::create(platform::process::Clock& clock) {
  return create(platform::smc::currentTransport(), clock);
}

std::unique_ptr<FanControlHardware> FanControlHardware::create(
    std::shared_ptr<platform::smc::Transport> transport, platform::process::Clock& clock) {
  auto client = SMCClient::create(std::move(transport));
  if (!client) return nullptr;
  return std::unique_ptr<FanControlHardware>(new FanControlHardware(std::move(client), clock));
}

void FanControlHardware::validateAutomaticControl() {
  throw FanControlHardwareError(FanControlHardwareError::Case::unsupported);
}

std::vector<FanControlFanReading> FanControlHardware::startCooling(int64_t) {
  throw FanControlHardwareError(FanControlHardwareError::Case::unsupported);
}

std::vector<FanControlFanReading> FanControlHardware::updateCooling(int64_t) {
  throw FanControlHardwareError(FanControlHardwareError::Case::unsupported);
}

bool FanControlHardware::restoreAutomatic() noexcept { return true; }

bool FanControlHardware::coolingIsIntact() noexcept { return false; }

std::vector<FanControlTemperatureReading> FanControlHardware::readTemperatures() noexcept { return {}; }

FanControlSnapshot FanControlHardware::snapshot(bool isCooling, std::optional<platform::foundation::Date> endsAt,
                                                std::optional<FanControlStopReason> stopReason,
                                                std::optional<int64_t> coolingLevel,
                                                std::optional<FanControlConfiguration> configuration) {
  FanControlSnapshot result;
  result.isCooling = isCooling;
  result.endsAt = endsAt;
  result.stopReason = stopReason;
  result.coolingLevel = coolingLevel;
  result.configuration = std::move(configuration);
  return result;
}

FanControlSnapshot FanControlHardware::readOnlySnapshot() {
  return snapshot(false, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

FanControlSnapshot FanControlHardware::telemetrySnapshot() { return readOnlySnapshot(); }

bool FanControlHardware::hasControllableFan() { return false; }

const std::vector<double>& FanControlHardware::activeTargets() const { return activeTargets_; }

CPUTemperaturePlatform FanControlHardware::temperaturePlatform() const { return platform_; }
