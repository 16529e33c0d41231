/*
 * Converts lists of fan curves to and from the JSON text kept in storage. Decoding also applies
 * the policy, so well-formed text with unacceptable curves gives none; encoding does not consult
 * the policy.
 */
#include "helper/records/FanControlConfiguration.h"

#include "helper/policy/FanControlPolicy.h"
#include "helper/wire/FanControlJSON.h"

namespace oxmere::helper {

std::optional<std::string> FanControlConfiguration::encodeCurves(const std::vector<FanControlCurve>& curves) {
  try {
    // nlohmann::json keeps object keys in a sorted map, which is exactly the stored form.
    const nlohmann::json sorted = FanControlJSON::toJSON(curves);
    return sorted.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<FanControlCurve>> FanControlConfiguration::decodeCurves(std::string_view text) {
  auto curves = FanControlJSON::decode<std::vector<FanControlCurve>>(text);
  // The empty test must come first, because the policy check dereferences the result.
  if (!curves || !FanControlPolicy::validCurves(*curves)) return std::nullopt;
  return curves;
}

std::string FanControlConfiguration::defaultCurvesStorage() {
  // Falls back to an empty list, so callers get valid JSON either way.
  return encodeCurves({defaultCurve}).value_or("[]");
}

}  // namespace oxmere::helper
