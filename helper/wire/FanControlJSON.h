#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "helper/records/FanControlConfiguration.h"
#include "helper/records/FanControlCurve.h"
#include "helper/records/FanControlCurvePoint.h"
#include "helper/records/FanControlFanReading.h"
#include "helper/records/FanControlResponse.h"
#include "helper/records/FanControlSnapshot.h"
#include "helper/records/FanControlTemperatureReading.h"

// The JSON form of the wire records, shared by the application and the helper.
//
// Encoding writes keys in declaration order, omits absent optional fields (never
// null), writes integers as JSON integers, reals as JSON numbers and dates as seconds
// since 2001-01-01; a real that is not finite makes it throw EncodingError.
//
// Decoding is strict: every required key present with the right JSON type, absent or
// null optional keys give no value, unknown keys are ignored, enumeration strings must
// match exactly. An integer takes only a JSON number that is an exact integer within
// 64 bits (40 or 40.0, not 40.5, "40" or true); a real takes any finite JSON number; a
// boolean only true or false. Any violation throws DecodingError.
namespace oxmere::helper {

namespace FanControlJSON {

using Json = nlohmann::ordered_json;

struct EncodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct DecodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Json toJSON(const FanControlFanReading& reading);
Json toJSON(const FanControlTemperatureReading& reading);
Json toJSON(const FanControlCurvePoint& point);
Json toJSON(const FanControlCurve& curve);
Json toJSON(const std::vector<FanControlCurve>& curves);
Json toJSON(const FanControlConfiguration& configuration);
Json toJSON(const FanControlSnapshot& snapshot);
Json toJSON(const FanControlResponse& response);

// Defined for every record above and for std::vector<FanControlCurve>.
template <class T>
T fromJSON(const Json& json);

template <>
FanControlFanReading fromJSON<FanControlFanReading>(const Json& json);
template <>
FanControlTemperatureReading fromJSON<FanControlTemperatureReading>(const Json& json);
template <>
FanControlCurvePoint fromJSON<FanControlCurvePoint>(const Json& json);
template <>
FanControlCurve fromJSON<FanControlCurve>(const Json& json);
template <>
std::vector<FanControlCurve> fromJSON<std::vector<FanControlCurve>>(const Json& json);
template <>
FanControlConfiguration fromJSON<FanControlConfiguration>(const Json& json);
template <>
FanControlSnapshot fromJSON<FanControlSnapshot>(const Json& json);
template <>
FanControlResponse fromJSON<FanControlResponse>(const Json& json);

// Parses a whole UTF-8 document: nothing may follow it but JSON white space (a NUL byte
// or anything else is refused), no comments. Nothing on failure.
std::optional<Json> parse(std::string_view text);

// Compact text of a value, or nothing when it cannot be encoded.
template <class T>
std::optional<std::string> encode(const T& value) {
  try {
    return toJSON(value).dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The value of a whole document, or nothing when it does not decode.
template <class T>
std::optional<T> decode(std::string_view text) {
  auto json = parse(text);
  if (!json) return std::nullopt;
  try {
    return fromJSON<T>(*json);
  } catch (const DecodingError&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace FanControlJSON

}  // namespace oxmere::helper
