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
namespace oxmere::helper {

namespace TemperatureSensorSelector {

// Readings below this many degrees Celsius are ignored everywhere.
inline constexpr double minimumChipTemperature = 10;

// One sensor reading: the four-character key name and its value in degrees Celsius.
using KeyReading = std::pair<std::string, double>;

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

}  // namespace TemperatureSensorSelector

}  // namespace oxmere::helper
