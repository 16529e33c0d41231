/*
 * Reads fans and temperatures through SMC keys and takes the fans over or hands them back.
 * startCooling requires automatic control, tries a direct takeover, then a forced one, and
 * finishCooling verifies the result and records activeTargets_, which coolingIsIntact later
 * checks. Failures after the first write go through handBack. Discovered keys are cached, and
 * bytes read by the checks stay in sharedReadings_ for a short time so that a snapshot can reuse
 * them; every write made here empties that store first.
 */
#include "helper/hardware/FanControlHardware.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <utility>

#include "helper/policy/FanControlPolicy.h"
#include "helper/smc/SMCValueCodec.h"

namespace oxmere::helper {

namespace {

using Case = FanControlHardwareError::Case;
using platform::foundation::Duration;
using platform::foundation::Failure;

Failure<FanControlHardwareError> fail(Case kind) { return Failure{FanControlHardwareError(kind)}; }

constexpr Duration retryPause{0.05};        // between attempts of every retry loop
constexpr Duration directSettleTime{0.25};  // before checking a direct takeover
constexpr Duration forcedSettleTime{3};     // after forcing the maximum speed
constexpr Duration modeSwitchDeadline{10};  // per fan, on the uptime clock
constexpr Duration longestModeWait{0.1};    // single wait inside the mode switch
constexpr int byteWriteAttempts = 20;      // one-byte registers
constexpr int targetWriteAttempts = 10;    // target speeds
// Ten passes have nine pauses between them, so a failing verification sleeps 0.45 s in all.
constexpr int coolingVerificationPasses = 10;
constexpr uint8_t manualMode = 1;
constexpr uint8_t automaticMode = 0;

// Index 0 with suffix "Ac" gives "F0Ac".
std::string fanKeyName(int64_t index, const char* suffix) { return "F" + std::to_string(index) + suffix; }

}  // namespace

FanControlHardware::FanControlHardware(std::unique_ptr<SMCClient> client, platform::process::Clock& clock)
    : client(std::move(client)), clock(clock), temperaturePlatform_(CPUTemperaturePlatform::generic) {}

FanControlHardware::~FanControlHardware() = default;

std::unique_ptr<FanControlHardware> FanControlHardware::create(platform::process::Clock& clock) {
  return create(platform::smc::currentTransport(), clock);
}

// Returns null when no client can be made for the transport. The constructor starts with the
// generic platform; the detected one replaces it here, before any temperature key is looked up.
std::unique_ptr<FanControlHardware> FanControlHardware::create(
    std::shared_ptr<platform::smc::Transport> transport, platform::process::Clock& clock) {
  const CPUTemperaturePlatform platform = TemperatureSensorSelector::currentPlatform();
  auto client = SMCClient::create(std::move(transport));
  if (!client) return nullptr;
  std::unique_ptr<FanControlHardware> hardware(new FanControlHardware(std::move(client), clock));
  hardware->temperaturePlatform_ = platform;
  return hardware;
}

// ---- discovery and readings ------------------------------------------------

auto FanControlHardware::fanCount() -> Result<int64_t> {
  const auto key = client->key("FNum");
  const auto value = key ? client->readValue(*key) : std::nullopt;
  if (value) {
    if (const auto count = FanControlPolicy::fanCount(*value)) return *count;
  }
  // A missing or unreadable count, or a zero the policy did not accept, means no fans; any other
  // refused value means an unsupported machine.
  if (!value || *value == 0) return fail(Case::noFans);
  return fail(Case::unsupported);
}

// Collects the keys and speed bounds needed to control one fan. The bounds stored here are the
// ones coolingTargets computes from later, while readings asks for the bounds again.
auto FanControlHardware::discoverFan(int64_t index) -> Result<Fan> {
  std::array<std::optional<SMCClient::Key>, 4> speedKeys;
  // The order matters: positions 0 to 3 are used below as actual, minimum, maximum and target.
  const std::array<const char*, 4> suffixes{"Ac", "Mn", "Mx", "Tg"};
  for (std::size_t k = 0; k < suffixes.size(); ++k) {
    speedKeys[k] = client->key(fanKeyName(index, suffixes[k]));
    if (!speedKeys[k]) return fail(Case::unsupported);
  }
  // A mode key counts only when it can actually be read.
  std::optional<SMCClient::Key> mode;
  for (const char* suffix : {"md", "Md"}) {
    auto candidate = client->key(fanKeyName(index, suffix));
    if (candidate && client->readBytes(*candidate)) {
      mode = std::move(candidate);
      break;
    }
  }
  // Mode writes and read-backs here deal in exactly one byte, so a mode key of another size cannot
  // be used.
  if (!mode || mode->dataSize != 1) return fail(Case::unsupported);
  const auto minimum = client->readValue(*speedKeys[1]);
  const auto maximum = client->readValue(*speedKeys[2]);
  if (!minimum || !maximum || !FanControlPolicy::validBounds(*minimum, *maximum))
    return fail(Case::unsupported);
  // The target must be writable with our codec, or no level could ever be set.
  const auto& target = *speedKeys[3];
  if (!SMCValueCodec::encode(*maximum, target.dataType, target.dataSize)) return fail(Case::unsupported);
  return Fan{index, *speedKeys[0], *speedKeys[1], *speedKeys[2], target, *mode, *minimum, *maximum};
}

auto FanControlHardware::discoverControlledFans() -> Result<std::vector<Fan>> {
  // The list is stored only once every fan has been discovered. One unusable fan fails the whole
  // call, leaves the cache empty and makes the next call start over.
  if (controlledFans) return *controlledFans;
  const auto count = fanCount();
  if (!count) return Failure{count.error()};
  std::vector<Fan> fans;
  for (int64_t i = 0; i < *count; ++i) {
    auto fan = discoverFan(i);
    if (!fan) return Failure{fan.error()};
    fans.push_back(std::move(*fan));
  }
  controlledFans = fans;
  return fans;
}

auto FanControlHardware::readings(const std::vector<Fan>& fans) -> Result<std::vector<FanControlFanReading>> {
  return readings(fans, false);
}

// All or nothing: one unreadable or implausible value of one fan fails the whole list. With shared
// set, bytes a recent check stored are used where they are still fresh; otherwise every value is
// read from the SMC.
auto FanControlHardware::readings(const std::vector<Fan>& fans, bool shared)
    -> Result<std::vector<FanControlFanReading>> {
  const auto value = [&](const SMCClient::Key& key) {
    return shared ? recentValue(key) : client->readValue(key);
  };
  std::vector<FanControlFanReading> result;
  for (const auto& fan : fans) {
    const auto actual = value(fan.actual);
    const auto minimum = value(fan.minimum);
    const auto maximum = value(fan.maximum);
    const auto target = value(fan.target);
    if (!actual || !minimum || !maximum || !target || !FanControlPolicy::validReading(*actual) ||
        !FanControlPolicy::validReading(*target) || !FanControlPolicy::validBounds(*minimum, *maximum))
      return fail(Case::operationFailed);
    const auto bytes = shared ? recentBytes(fan.mode) : client->readBytes(fan.mode);
    const auto mode = bytes && bytes->size() == 1 ? std::optional<uint8_t>((*bytes)[0]) : std::nullopt;
    if (!mode) return fail(Case::operationFailed);
    // The last field is true for every mode the policy does not count as automatic, not just for
    // mode 1.
    result.push_back(FanControlFanReading{fan.index, *actual, *minimum, *maximum, *target,
                                          !FanControlPolicy::isAutomaticMode(*mode)});
  }
  return result;
}

std::optional<SMCClient::Key> FanControlHardware::forceTestKey() {
  if (didDiscoverForceTestKey) return cachedForceTestKey;
  // Set before the lookup, so a machine without the key is asked only once. A key that is not one
  // byte wide is treated as absent.
  didDiscoverForceTestKey = true;
  auto key = client->key("Ftst");
  if (key && key->dataSize == 1) cachedForceTestKey = std::move(key);
  return cachedForceTestKey;
}

std::vector<FanControlTemperatureReading> FanControlHardware::readTemperatures() noexcept {
  return temperatures(false);
}

std::vector<FanControlTemperatureReading> FanControlHardware::temperatures(bool shared) {
  // The keys are enumerated once per object. An empty result is kept as well, because the optional
  // is then set.
  if (!temperatureKeys) {
    const CPUTemperaturePlatform platform = temperaturePlatform_;
    const auto isCPU = [platform](std::string_view name) {
      return TemperatureSensorSelector::isCPUTemperatureKey(name, platform);
    };
    const auto keys = client->keys([&](std::string_view name) {
      return isCPU(name) || TemperatureSensorSelector::isGPUTemperatureKey(name, platform);
    });
    TemperatureKeys found;
    for (const auto& key : keys) {
      // A key that matches both tests counts as a CPU key only.
      if (isCPU(key.name))
        found.cpu.push_back(key);
      else
        found.gpu.push_back(key);
    }
    temperatureKeys = std::move(found);
  }
  const auto cpuReadings = temperatureReadings(temperatureKeys->cpu, shared);
  std::vector<double> gpuValues;
  for (const auto& reading : temperatureReadings(temperatureKeys->gpu, shared))
    gpuValues.push_back(reading.second);
  return FanControlPolicy::aggregatedTemperatures(cpuReadings, gpuValues, temperaturePlatform_);
}

// Unreadable and implausible sensors are left out instead of failing the call, so the result may
// be shorter than keys or empty. Without shared, observeValue also stores the bytes, which lets a
// snapshot soon afterwards reuse them.
std::vector<TemperatureSensorSelector::KeyReading> FanControlHardware::temperatureReadings(
    const std::vector<SMCClient::Key>& keys, bool shared) {
  std::vector<TemperatureSensorSelector::KeyReading> result;
  for (const auto& key : keys) {
    const auto value = shared ? recentValue(key) : observeValue(key);
    if (value && *value >= TemperatureSensorSelector::minimumChipTemperature &&
        FanControlPolicy::validTemperature(*value))
      result.emplace_back(key.name, *value);
  }
  return result;
}

// The cooling fields are copied in as the caller gives them; only fans and temperatures come from
// the SMC. A bad fan reading fails the snapshot, a missing temperature does not.
auto FanControlHardware::snapshot(bool isCooling, std::optional<platform::foundation::Date> endsAt,
                                  std::optional<FanControlStopReason> stopReason,
                                  std::optional<int64_t> coolingLevel,
                                  std::optional<FanControlConfiguration> configuration)
    -> Result<FanControlSnapshot> {
  const auto fans = discoverControlledFans();
  if (!fans) return Failure{fans.error()};
  // What the watchdog's check read this tick is not asked again.
  auto fanReadings = readings(*fans, true);
  if (!fanReadings) return Failure{fanReadings.error()};
  FanControlSnapshot result;
  result.fans = std::move(*fanReadings);
  result.temperatures = temperatures(true);
  result.isCooling = isCooling;
  result.endsAt = endsAt;
  result.stopReason = stopReason;
  result.coolingLevel = coolingLevel;
  result.configuration = std::move(configuration);
  return result;
}

auto FanControlHardware::readOnlySnapshot() -> Result<FanControlSnapshot> {
  auto result = snapshot(false, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (!result) return result;
  // A set force-test byte turns an otherwise good snapshot into alreadyControlled. A fan in manual
  // mode does not; it only shows in its reading.
  if (const auto clear = requireForceTestClear(); !clear) return Failure{clear.error()};
  return result;
}

// Needs nothing but the fan count and each fan's actual-speed key, so it can work where
// discoverFan refuses the machine. It keeps its own key list and fills in only index and actual
// speed, leaving the other fields at their defaults.
auto FanControlHardware::telemetrySnapshot() -> Result<FanControlSnapshot> {
  if (!telemetryFans) {
    const auto count = fanCount();
    if (!count) return Failure{count.error()};
    std::vector<TelemetryFan> fans;
    for (int64_t i = 0; i < *count; ++i) {
      auto key = client->key(fanKeyName(i, "Ac"));
      if (!key) return fail(Case::unsupported);
      fans.push_back(TelemetryFan{i, std::move(*key)});
    }
    telemetryFans = std::move(fans);
  }
  std::vector<std::optional<double>> samples;
  // A failed read stays in the list as an empty entry, so samples keep the order and number of the
  // fans and the policy can judge the gaps.
  for (const auto& fan : *telemetryFans) samples.push_back(client->readValue(fan.actual));
  const auto speeds =
      FanControlPolicy::telemetryReadings(static_cast<int64_t>(telemetryFans->size()), samples);
  if (!speeds) return fail(Case::operationFailed);
  FanControlSnapshot result;
  for (std::size_t i = 0; i < speeds->size(); ++i) {
    FanControlFanReading reading;
    reading.index = (*telemetryFans)[i].index;
    reading.actualRPM = (*speeds)[i];
    result.fans.push_back(reading);
  }
  return result;
}

bool FanControlHardware::hasControllableFan() {
  // Worked out once per process: the first answer, including false, holds until the process ends.
  static const bool controllable = [] {
    const auto hardware = create();
    if (!hardware) return false;
    const auto fans = hardware->discoverControlledFans();
    return fans.ok() && !fans->empty();
  }();
  return controllable;
}

const std::vector<double>& FanControlHardware::activeTargets() const { return activeTargets_; }

CPUTemperaturePlatform FanControlHardware::temperaturePlatform() const { return temperaturePlatform_; }

// ---- cooling control -------------------------------------------------------

// Failures inside a takeover come back as values and restore on their own; this
// covers an exception unwinding through one after the first write.
class FanControlHardware::HandBackOnUnwind {
 public:
  explicit HandBackOnUnwind(FanControlHardware& hardware)
      : hardware_(hardware), exceptions_(std::uncaught_exceptions()) {}
  ~HandBackOnUnwind() {
    // The count is compared with the one at construction, not with zero. An object built while one
    // exception is already in flight does nothing when it ends with that count still 1, and hands
    // back only when a second one destroys it. On an ordinary return it does nothing.
    if (std::uncaught_exceptions() > exceptions_) hardware_.restoreAutomatic();
  }
  HandBackOnUnwind(const HandBackOnUnwind&) = delete;
  HandBackOnUnwind& operator=(const HandBackOnUnwind&) = delete;

 private:
  FanControlHardware& hardware_;
  int exceptions_;
};

auto FanControlHardware::requireForceTestClear() -> Result<void> {
  // Without a force-test key there is nothing to be held, so the check passes. An unreadable byte
  // is a failure and is not taken for clear.
  if (const auto key = forceTestKey()) {
    const auto forceTest = readByte(*key);
    if (!forceTest) return fail(Case::operationFailed);
    if (*forceTest != 0) return fail(Case::alreadyControlled);
  }
  return {};
}

auto FanControlHardware::requireAutomaticControl(const std::vector<Fan>& fans) -> Result<void> {
  for (const auto& fan : fans) {
    // Read straight from the SMC and not from the shared readings, since the decision to take over
    // must rest on the current mode. The first fan that is not automatic ends the check.
    const auto mode = readByte(fan.mode);
    if (!mode) return fail(Case::operationFailed);
    if (!FanControlPolicy::isAutomaticMode(*mode)) return fail(Case::alreadyControlled);
  }
  return requireForceTestClear();
}

auto FanControlHardware::validateAutomaticControl() -> Result<void> {
  const auto fans = discoverControlledFans();
  if (!fans) return Failure{fans.error()};
  return requireAutomaticControl(*fans);
}

// Gives one target per fan in the same order; the takeover and verification code relies on
// targets[i] belonging to fans[i].
auto FanControlHardware::coolingTargets(const std::vector<Fan>& fans, int64_t level)
    -> Result<std::vector<double>> {
  std::vector<double> targets;
  for (const auto& fan : fans) {
    const auto target = FanControlPolicy::coolingTargetRPM(fan.minimumRPM, fan.maximumRPM, level);
    if (!target) return fail(Case::operationFailed);
    targets.push_back(*target);
  }
  return targets;
}

auto FanControlHardware::startCooling(int64_t level) -> Result<std::vector<FanControlFanReading>> {
  const auto fans = discoverControlledFans();
  if (!fans) return Failure{fans.error()};
  if (const auto automatic = requireAutomaticControl(*fans); !automatic) return Failure{automatic.error()};
  const auto targets = coolingTargets(*fans, level);
  if (!targets) return Failure{targets.error()};
  // Nothing has been written up to here; from now on every failure hands the fans back.
  const HandBackOnUnwind guard(*this);
  // With no fans there is nothing to write, and finishCooling succeeds on two empty lists.
  if (fans->empty()) {
    clock.sleep(directSettleTime);
    return finishCooling(*fans, *targets);
  }
  // The forced route runs only when the direct one has failed, and it starts from whatever the
  // direct one wrote; nothing is handed back in between.
  if (directTakeover(*fans, *targets) || forcedTakeover(*fans, *targets))
    return finishCooling(*fans, *targets);
  return restoreAndFail();
}

// Writes manual mode and target once per fan, then checks only the modes after the settling time.
// The targets are checked by finishCooling.
bool FanControlHardware::directTakeover(const std::vector<Fan>& fans, const std::vector<double>& targets) {
  bool targetWriteFailed = false;
  for (std::size_t i = 0; i < fans.size(); ++i) {
    // A refused mode write shows in the read-back below.
    (void)writeBytes(std::vector<uint8_t>{manualMode}, fans[i].mode);
    // A refused target does not stop the loop; the remaining fans are still written before the
    // attempt is given up.
    if (!writeValue(targets[i], fans[i].target).ok()) targetWriteFailed = true;
  }
  if (targetWriteFailed) return false;
  clock.sleep(directSettleTime);
  // An unreadable mode gives an empty optional, which equals no value, so it counts as not taken
  // over.
  return std::all_of(fans.begin(), fans.end(),
                     [&](const Fan& fan) { return readByte(fan.mode) == manualMode; });
}

// Sets the force-test byte, asks every fan for its maximum speed, waits, switches each fan to
// manual mode and only then drives it to its real target. A false return leaves the writes in
// place for startCooling to hand back.
bool FanControlHardware::forcedTakeover(const std::vector<Fan>& fans, const std::vector<double>& targets) {
  const auto forceTest = forceTestKey();
  const bool unlocked = forceTest && setByte(1, *forceTest, byteWriteAttempts);
  // The policy decides with both facts, whether the key exists and whether it could be set to 1,
  // if the takeover may go on.
  if (!FanControlPolicy::forceTestSatisfied(forceTest.has_value(), unlocked)) return false;
  for (const auto& fan : fans) {
    bool written = false;
    for (int attempt = 0; attempt < targetWriteAttempts && !written; ++attempt) {
      if (attempt > 0) clock.sleep(retryPause);
      written = writeValue(fan.maximumRPM, fan.target).ok();
    }
    if (!written) return false;
  }
  clock.sleep(forcedSettleTime);
  // Each deadline is computed when that fan's turn comes, so a slow fan does not use up the next
  // one's time. Two fans may together take about 20 s.
  for (const auto& fan : fans)
    if (!setMode(manualMode, fan, clock.uptime() + modeSwitchDeadline)) return false;
  for (std::size_t i = 0; i < fans.size(); ++i)
    if (!driveToTarget(fans[i], targets[i])) return false;
  return true;
}

auto FanControlHardware::updateCooling(int64_t level) -> Result<std::vector<FanControlFanReading>> {
  const auto fans = discoverControlledFans();
  if (!fans) return Failure{fans.error()};
  // Level and targets are checked before any write, so a refused level leaves the running cooling
  // as it was.
  if (!FanControlPolicy::validCoolingLevel(level)) return fail(Case::operationFailed);
  const auto targets = coolingTargets(*fans, level);
  if (!targets) return Failure{targets.error()};
  const HandBackOnUnwind guard(*this);
  // One fan that cannot be driven to its new target ends the cooling of all of them.
  for (std::size_t i = 0; i < fans->size(); ++i)
    if (!driveToTarget((*fans)[i], (*targets)[i])) return restoreAndFail();
  return finishCooling(*fans, *targets);
}

auto FanControlHardware::finishCooling(const std::vector<Fan>& fans, const std::vector<double>& targets)
    -> Result<std::vector<FanControlFanReading>> {
  if (!verifyCooling(fans, targets, coolingVerificationPasses)) return restoreAndFail();
  // Recorded only after verification, so coolingIsIntact compares against targets the fans have
  // actually shown.
  activeTargets_ = targets;
  auto result = readings(fans);
  // Cooling that cannot be reported is not kept: the fans go back, and the caller gets the
  // reading's error.
  if (!result) restoreAutomatic();
  return result;
}

// Writes mode and target again on each attempt, and succeeds only when both read back right in the
// same attempt. Ten attempts have nine pauses, 0.45 s of sleep at most.
bool FanControlHardware::driveToTarget(const Fan& fan, double target) {
  for (int attempt = 0; attempt < targetWriteAttempts; ++attempt) {
    if (attempt > 0) clock.sleep(retryPause);
    // Refused writes show in the read-back.
    (void)writeBytes(std::vector<uint8_t>{manualMode}, fan.mode);
    (void)writeValue(target, fan.target);
    const auto readBack = client->readValue(fan.target);
    if (readBack && FanControlPolicy::targetRPMMatches(*readBack, target) && readByte(fan.mode) == manualMode)
      return true;
  }
  return false;
}

// Lists what handBack must write to. It uses the discovered fans if there are any, and otherwise
// needs only the fan count and mode keys, so fans can be handed back even where discovery fails.
// It is empty only when the count cannot be obtained.
auto FanControlHardware::handBackFans() -> std::optional<std::vector<HandBackFan>> {
  std::vector<HandBackFan> fans;
  if (controlledFans) {
    for (const auto& fan : *controlledFans) fans.push_back(HandBackFan{fan.index, fan.mode});
    return fans;
  }
  const auto count = fanCount();
  if (!count) return std::nullopt;
  for (int64_t i = 0; i < *count; ++i) {
    // A readable mode key first; else any that exists, since a write may still land.
    std::optional<SMCClient::Key> found;
    // If "md" exists but cannot be read and "Md" can, "Md" replaces it; if neither can be read,
    // "md" stays.
    for (const char* suffix : {"md", "Md"}) {
      auto candidate = client->key(fanKeyName(i, suffix));
      if (!candidate || candidate->dataSize != 1) continue;
      if (client->readBytes(*candidate)) {
        found = std::move(candidate);
        break;
      }
      if (!found) found = std::move(candidate);
    }
    // A fan with no mode key at all was never under anyone's manual control through it.
    if (found) fans.push_back(HandBackFan{i, std::move(found)});
  }
  return fans;
}

// Picks the most direct cause first: no key, then a refused write, then an unreadable mode, and
// last a mode that did not change, as in "F0Md reads 1 after writing 0".
std::string FanControlHardware::handBackFailure(const HandBackFan& fan, std::optional<uint8_t> mode,
                                                const std::optional<std::string>& refusal) {
  if (!fan.mode) return "it has no usable mode key";
  const std::string key = fan.mode->name;
  if (refusal) return "writing automatic mode to " + key + " was refused: " + *refusal;
  if (!mode) return key + " cannot be read";
  return key + " reads " + std::to_string(*mode) + " after writing 0";
}

// Writes automatic mode to each fan, clears the force-test byte, and then judges by reading
// everything again. The result is complete only when no fan is left manual and no other problem
// was found.
auto FanControlHardware::handBack() noexcept -> HandBack {
  HandBack result;
  try {
    const auto fans = handBackFans();
    if (!fans) {
      result.problem = "the fan count cannot be read";
      return result;
    }
    // Every fan is tried, and then the force-test byte, even after an earlier failure.
    std::vector<std::optional<std::string>> refusals(fans->size());
    for (std::size_t i = 0; i < fans->size(); ++i) {
      const auto& mode = (*fans)[i].mode;
      if (!mode) continue;
      for (int attempt = 0; attempt < byteWriteAttempts; ++attempt) {
        if (attempt > 0) clock.sleep(retryPause);
        const auto written = writeBytes(std::vector<uint8_t>{automaticMode}, *mode);
        // A later accepted write erases an earlier refusal, so only the last attempt's outcome is
        // reported.
        refusals[i] = written ? std::nullopt : std::optional<std::string>(written.error().message());
        // Stops early only on a read-back of exactly 0. The final check below accepts any mode the
        // policy calls automatic, so a fan may use up its attempts here and still count as handed
        // back.
        if (written && readByte(*mode) == automaticMode) break;
      }
    }
    const auto forceTest = forceTestKey();
    // The return value is not needed, because the byte is read again below.
    if (forceTest) setByte(0, *forceTest, byteWriteAttempts);

    // Modes are read after the force-test byte was dealt with, so the report shows the state the
    // fans are left in.
    for (std::size_t i = 0; i < fans->size(); ++i) {
      const auto& fan = (*fans)[i];
      const auto mode = fan.mode ? readByte(*fan.mode) : std::nullopt;
      if (mode && FanControlPolicy::isAutomaticMode(*mode)) continue;
      result.manualFans.push_back(ManualFan{fan.index, handBackFailure(fan, mode, refusals[i])});
    }
    // An unreadable byte gives an empty optional, which is unequal to 0, and so counts as not
    // cleared.
    if (forceTest && readByte(*forceTest) != 0)
      result.problem = "the force-test byte " + forceTest->name + " cannot be cleared";
    result.complete = result.manualFans.empty() && !result.problem;
    // After an incomplete hand-back the targets stay as they were.
    if (result.complete) activeTargets_.clear();
  } catch (...) {  // a hand-back is called from unwinding paths and must not throw
    // Fans already listed as manual stay in the result, and a problem found before the exception
    // is kept over the general one.
    result.complete = false;
    if (!result.problem) result.problem = "the hand-back was interrupted by an error";
  }
  return result;
}

bool FanControlHardware::restoreAutomatic() noexcept { return handBack().complete; }

// Joins the manual fans and the general problem with "; ". A complete hand-back gives an empty
// text.
std::string FanControlHardware::HandBack::describe() const {
  std::string text;
  for (const auto& fan : manualFans) {
    if (!text.empty()) text += "; ";
    text += "fan " + std::to_string(fan.index) + " is not back under automatic control: " + fan.reason;
  }
  if (problem) {
    if (!text.empty()) text += "; ";
    text += *problem;
  }
  return text;
}

// Makes a single pass without pauses. While fans exist but no targets are recorded, the differing
// sizes make the answer false. The pass also stores the bytes it reads for a following snapshot.
bool FanControlHardware::coolingIsIntact() noexcept {
  const auto fans = discoverControlledFans();
  return fans.ok() && verifyCooling(*fans, activeTargets_, 1);
}

// Succeeds only when the write was accepted and the byte reads back as value. With 20 attempts
// there are 19 pauses, 0.95 s of sleep before it gives up.
bool FanControlHardware::setByte(uint8_t value, const SMCClient::Key& key, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) clock.sleep(retryPause);
    if (writeBytes(std::vector<uint8_t>{value}, key).ok() && readByte(key) == value) return true;
  }
  return false;
}

// Tries at least once, even when the deadline has already passed.
bool FanControlHardware::setMode(uint8_t mode, const Fan& fan, Duration untilUptime) {
  for (;;) {
    // Two matching reads in a row, so a register that flips back is not taken for done.
    if (writeBytes(std::vector<uint8_t>{mode}, fan.mode).ok() && readByte(fan.mode) == mode &&
        readByte(fan.mode) == mode)
      return true;
    const Duration remaining = untilUptime - clock.uptime();
    if (remaining <= Duration::zero()) return false;
    // The last wait is cut to the time left: with 0.04 s remaining it sleeps 0.04 s, and the check
    // after it then ends the loop without another write.
    clock.sleep(std::min(remaining, longestModeWait));
    if (clock.uptime() >= untilUptime) return false;
  }
}
// One pass in which every fan is right is enough, and a pass stops at the first fan that is wrong.
// Later passes start again from the first fan, so results from different passes are not combined.
bool FanControlHardware::verifyCooling(const std::vector<Fan>& fans, const std::vector<double>& targets,
                                       int passes) {
  if (fans.size() != targets.size()) return false;
  if (fans.empty()) return true;
  for (int pass = 0; pass < passes; ++pass) {
    if (pass > 0) clock.sleep(retryPause);
    bool allRight = true;
    for (std::size_t i = 0; i < fans.size() && allRight; ++i) {
      const auto mode = observeBytes(fans[i].mode);
      // The target is read only when the mode is manual; any other or unreadable mode already
      // fails the pass.
      const auto target =
          mode && *mode == std::vector<uint8_t>{manualMode} ? observeValue(fans[i].target) : std::nullopt;
      allRight = target && FanControlPolicy::targetRPMMatches(*target, targets[i]);
    }
    if (allRight) return true;
  }
  return false;
}

// ---- helpers -----------------------------------------------------------------

Failure<FanControlHardwareError> FanControlHardware::restoreAndFail() {
  // The caller gets operationFailed whether or not the hand-back was complete.
  restoreAutomatic();
  return fail(Case::operationFailed);
}

// Goes past the shared readings, so a read-back after a write shows the register itself. The
// result is empty when the read fails or is not one byte long.
std::optional<uint8_t> FanControlHardware::readByte(const SMCClient::Key& key) {
  const auto bytes = client->readBytes(key);
  if (!bytes || bytes->size() != 1) return std::nullopt;
  return (*bytes)[0];
}

// Reads from the SMC each time and stores the bytes with their time. A failed read removes the
// older entry, so recentBytes cannot return a value that has since become unreadable.
std::optional<std::vector<uint8_t>> FanControlHardware::observeBytes(const SMCClient::Key& key) {
  auto bytes = client->readBytes(key);
  if (bytes)
    sharedReadings_[key.code] = SharedReading{*bytes, clock.uptime()};
  else
    sharedReadings_.erase(key.code);
  return bytes;
}

std::optional<double> FanControlHardware::observeValue(const SMCClient::Key& key) {
  const auto bytes = observeBytes(key);
  if (!bytes) return std::nullopt;
  return SMCValueCodec::decode(*bytes, key.dataType);
}

std::optional<std::vector<uint8_t>> FanControlHardware::recentBytes(const SMCClient::Key& key) {
  if (const auto it = sharedReadings_.find(key.code); it != sharedReadings_.end()) {
    const Duration age = clock.uptime() - it->second.uptime;
    // An entry that is too old, or whose time lies ahead of the clock, is passed over. The direct
    // read that follows is not stored.
    if (age >= Duration::zero() && age < sharedReadingLifetime) return it->second.bytes;
  }
  return client->readBytes(key);
}

std::optional<double> FanControlHardware::recentValue(const SMCClient::Key& key) {
  const auto bytes = recentBytes(key);
  if (!bytes) return std::nullopt;
  return SMCValueCodec::decode(*bytes, key.dataType);
}

SMCClient::WriteResult FanControlHardware::writeBytes(std::span<const uint8_t> bytes,
                                                      const SMCClient::Key& key) {
  // Drops the readings of every key, since a write may change what other keys report, and does so
  // before writing, so that a refused write leaves no old readings either.
  sharedReadings_.clear();
  return client->writeBytes(bytes, key);
}

SMCClient::WriteResult FanControlHardware::writeValue(double value, const SMCClient::Key& key) {
  sharedReadings_.clear();
  return client->writeValue(value, key);
}

}  // namespace oxmere::helper
