#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "helper/sensors/CPUTemperaturePlatform.h"

// Which chip family this machine is, which SMC keys are CPU temperatures and which of
// them are the family's core sensors. Stateless apart from the key tables, which are
// built once on first use (safe against concurrent first use) and never change.
namespace TemperatureSensorSelector {

// Readings below this many degrees Celsius are ignored everywhere.
inline constexpr double minimumChipTemperature = 10;

// One sensor reading: the four-character key name and its value in degrees Celsius.
using KeyReading = std::pair<std::string, double>;

// The last good value of one sensor, used to bridge a few missed samples.
struct CachedSensorReading {
  double value = 0;      // degrees Celsius
  double updatedAt = 0;  // seconds of system uptime
  int64_t missedSamples = 0;

  friend bool operator==(const CachedSensorReading&, const CachedSensorReading&) = default;
};

using KeySet = std::unordered_set<std::string_view>;

const KeySet& appleM1CPUCoreKeys();
const KeySet& appleM2CPUCoreKeys();
const KeySet& appleM3CPUCoreKeys();
const KeySet& appleM4CPUCoreKeys();
const KeySet& appleM4ProMaxCPUCoreKeys();  // M4 Pro and M4 Max
const KeySet& appleM5CPUCoreKeys();

// The CPU core keys of a family; none for a family without a table of its own.
const KeySet* cpuCoreKeys(CPUTemperaturePlatform platform);

// The family of this machine, read through sysctl. A brand that cannot be read gives
// unmappedAppleSilicon.
CPUTemperaturePlatform currentPlatform();

// The family named by a brand string ("Apple M3 Max", ...); a missing brand counts as
// empty and gives generic.
CPUTemperaturePlatform platform(std::optional<std::string_view> brandString);

// As above, except that an "Apple M4 Max" in model "Mac16,5" with exactly 10
// performance and 4 efficiency cores is appleM4MaxFamily.
CPUTemperaturePlatform platform(std::optional<std::string_view> brandString,
                                std::optional<std::string_view> modelIdentifier,
                                std::optional<int64_t> performanceCoreCount,
                                std::optional<int64_t> efficiencyCoreCount);

// A key beginning "Tp" or "Te" (and, on the M3 family, "Tf"); case matters. On generic
// (which Intel Macs are) also Intel's CPU keys: "TC", a digit or "X", a capital letter.
bool isCPUTemperatureKey(std::string_view name, CPUTemperaturePlatform platform);
// A key beginning "Tg"; on generic also Intel's GPU keys ("TG.." and "TCGC").
bool isGPUTemperatureKey(std::string_view name, CPUTemperaturePlatform platform);
// Intel's CPU and GPU key families alone, whatever the platform.
bool isIntelCPUTemperatureKey(std::string_view name);
bool isIntelGPUTemperatureKey(std::string_view name);
// Membership in the family's core set; never for unmapped or generic platforms.
bool isCPUCoreKey(std::string_view name, CPUTemperaturePlatform platform);
// True for the seven families from M1 to M5.
bool hasCPUCoreSet(CPUTemperaturePlatform platform);

// The hottest usable core sensor; without one, the hottest usable CPU reading; none
// when nothing is usable (usable: at least minimumChipTemperature and below 125).
std::optional<double> displayedCPUTemperature(const std::vector<KeyReading>& readings,
                                              CPUTemperaturePlatform platform);

// A good reading (above 1, below 125, at least `minimum`) refreshes the cache and is
// returned. A bad or missing one returns the cached value for up to four missed samples
// in a row while the cache is at most maxAge seconds old; after that the cache is
// cleared and the result is none.
std::optional<double> stabilizedTemperature(std::optional<double> reading,
                                            std::optional<CachedSensorReading>& cache, double now,
                                            double maxAge, double minimum = 1);

}  // namespace TemperatureSensorSelector
