/*
 * Defines the temperature sources with a fixed order, an index for each and a two-way text form.
 * The array, the enum and ordinal share one order, and parsing walks the array and compares
 * against toString, so each spelling exists once.
 */
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace oxmere::helper {

// Which aggregated temperature a reading or a curve refers to.
enum class FanControlTemperatureSource { averageSoC, hottestSoC, averageCPU, hottestCPU, hottestGPU };

// Every source, in their fixed order.
inline constexpr std::array<FanControlTemperatureSource, 5> allFanControlTemperatureSources{
    FanControlTemperatureSource::averageSoC, FanControlTemperatureSource::hottestSoC,
    FanControlTemperatureSource::averageCPU, FanControlTemperatureSource::hottestCPU,
    FanControlTemperatureSource::hottestGPU};

// Runs from 0 for averageSoC to 4 for hottestGPU, the same position the source has in
// allFanControlTemperatureSources; reordering one without the other breaks that match.
constexpr std::size_t ordinal(FanControlTemperatureSource source) { return static_cast<std::size_t>(source); }

constexpr std::string_view toString(FanControlTemperatureSource source) {
  switch (source) {
    case FanControlTemperatureSource::averageSoC: return "averageSoC";
    case FanControlTemperatureSource::hottestSoC: return "hottestSoC";
    case FanControlTemperatureSource::averageCPU: return "averageCPU";
    case FanControlTemperatureSource::hottestCPU: return "hottestCPU";
    case FanControlTemperatureSource::hottestGPU: return "hottestGPU";
  }
  return "averageSoC";
}

// Exact, case-sensitive; any other text has no source.
constexpr std::optional<FanControlTemperatureSource> fanControlTemperatureSourceFromString(
    std::string_view text) {
  // A source left out of the array could be written but not parsed.
  for (FanControlTemperatureSource source : allFanControlTemperatureSources) {
    if (toString(source) == text) return source;
  }
  return std::nullopt;
}

}  // namespace oxmere::helper
