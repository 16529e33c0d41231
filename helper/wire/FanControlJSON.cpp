/*
 * Maps the wire records to JSON trees and back. The toJSON overloads nest by record type and throw
 * EncodingError for a real that is not finite. The fromJSON specializations fetch each member
 * through required or optional, then pass it to a checker that throws DecodingError with the key's
 * name. Unknown members are ignored, and value ranges are not judged here. Turning text into a
 * tree is the separate job of parse, which reports bad syntax as none instead of throwing.
 */
#include "helper/wire/FanControlJSON.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace oxmere::helper {

namespace FanControlJSON {
namespace {

// ---- encoding ----

double finite(double value, const char* key) {
  // The JSON library would write a non-finite real as null; refuse instead.
  if (!std::isfinite(value)) throw EncodingError(std::string(key) + ": not a finite number");
  return value;
}

template <class T>
Json list(const std::vector<T>& values) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null.
  Json array = Json::array();
  for (const auto& value : values) array.push_back(toJSON(value));
  return array;
}

// ---- decoding ----

[[noreturn]] void fail(const char* key, const char* what) {
  // The message pairs key and reason, as in "coolingLevel: expected an integer". Since this never
  // returns, checkers can end with it and need no dummy value.
  throw DecodingError(std::string(key) + ": " + what);
}

const Json& object(const Json& json, const char* what) {
  // Tested before any member is looked up; otherwise a wrong kind of value would be reported as a
  // missing key.
  if (!json.is_object()) fail(what, "expected an object");
  return json;
}

// The value of a required key: absent or null fails.
const Json& required(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) fail(key, "missing");
  return *it;
}

// The value of an optional key, or null when absent or null.
const Json* optional(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return nullptr;
  // Points into the caller's document, so it is valid only as long as that document.
  return &*it;
}

// Accepts any spelling of a whole number that fits 64 signed bits: 45 and 45.0 both give 45, while
// 45.5 and the string "45" fail.
int64_t integer(const Json& value, const char* key) {
  // The library's integer test is also true for unsigned numbers. They are kept out here because
  // 2^63 would turn negative in this conversion; the next branch checks their range.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<uint64_t>();
    if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail(key, "out of range");
    return static_cast<int64_t>(unsignedValue);
  }
  if (value.is_number_float()) {
    const double real = value.get<double>();
    // -2^63 is representable; 2^63 is not.
    constexpr double limit = 9223372036854775808.0;
    // All of this must hold before the cast, which is undefined for values outside the target
    // range.
    if (!std::isfinite(real) || std::trunc(real) != real || real < -limit || real >= limit) {
      fail(key, "not an exact integer");
    }
    return static_cast<int64_t>(real);
  }
  fail(key, "expected an integer");
}

// Whole numbers are accepted too, so 4800 and 4800.0 read the same.
double real(const Json& value, const char* key) {
  if (!value.is_number()) fail(key, "expected a number");
  const double result = value.get<double>();
  // A number too large for a double would parse as infinity.
  if (!std::isfinite(result)) fail(key, "not a finite number");
  return result;
}

bool boolean(const Json& value, const char* key) {
  if (!value.is_boolean()) fail(key, "expected true or false");
  return value.get<bool>();
}

const std::string& string(const Json& value, const char* key) {
  if (!value.is_string()) fail(key, "expected a string");
  // Returns a reference into the document, without a copy.
  return value.get_ref<const std::string&>();
}

// The text must match a known case. An unknown name fails the decoding and is not replaced by a
// default.
template <class E>
E enumeration(const Json& value, const char* key, std::optional<E> (*fromString)(std::string_view)) {
  auto result = fromString(string(value, key));
  if (!result) fail(key, "unknown case");
  return *result;
}

FanControlTemperatureSource source(const Json& value, const char* key) {
  return enumeration<FanControlTemperatureSource>(value, key, fanControlTemperatureSourceFromString);
}

// Keeps the order of the elements. One bad element throws, so a partial list is never returned.
template <class T>
std::vector<T> listOf(const Json& value, const char* key) {
  if (!value.is_array()) fail(key, "expected a list");
  std::vector<T> result;
  result.reserve(value.size());
  for (const auto& element : value) result.push_back(fromJSON<T>(element));
  return result;
}

}  // namespace

// Only the reals pass through finite; the index and the flag cannot hold such a value.
Json toJSON(const FanControlFanReading& reading) {
  Json json = Json::object();
  json["index"] = reading.index;
  json["actualRPM"] = finite(reading.actualRPM, "actualRPM");
  json["minimumRPM"] = finite(reading.minimumRPM, "minimumRPM");
  json["maximumRPM"] = finite(reading.maximumRPM, "maximumRPM");
  json["targetRPM"] = finite(reading.targetRPM, "targetRPM");
  json["isManuallyControlled"] = reading.isManuallyControlled;
  return json;
}

Json toJSON(const FanControlTemperatureReading& reading) {
  Json json = Json::object();
  json["source"] = toString(reading.source);
  json["celsius"] = finite(reading.celsius, "celsius");
  return json;
}

Json toJSON(const FanControlCurvePoint& point) {
  Json json = Json::object();
  json["temperature"] = point.temperature;
  json["coolingLevel"] = point.coolingLevel;
  return json;
}

Json toJSON(const FanControlCurve& curve) {
  Json json = Json::object();
  json["sensor"] = toString(curve.sensor);
  json["points"] = list(curve.points);
  return json;
}

// The root is a bare array here, the form that encodeCurves stores.
Json toJSON(const std::vector<FanControlCurve>& curves) { return list(curves); }

Json toJSON(const FanControlConfiguration& configuration) {
  Json json = Json::object();
  json["mode"] = toString(configuration.mode);
  json["manualLevel"] = configuration.manualLevel;
  json["curves"] = list(configuration.curves);
  return json;
}

// Optional members that are unset are left out, not written as null. A snapshot with no fans, no
// cooling and nothing else set holds just "fans" and "isCooling".
Json toJSON(const FanControlSnapshot& snapshot) {
  Json json = Json::object();
  json["fans"] = list(snapshot.fans);
  json["isCooling"] = snapshot.isCooling;
  if (snapshot.endsAt) json["endsAt"] = finite(snapshot.endsAt->timeIntervalSinceReferenceDate, "endsAt");
  if (snapshot.stopReason) json["stopReason"] = toString(*snapshot.stopReason);
  if (snapshot.coolingLevel) json["coolingLevel"] = *snapshot.coolingLevel;
  if (snapshot.configuration) json["configuration"] = toJSON(*snapshot.configuration);
  // A list that is set but empty is still written, as [], so the reader can tell it from an unset
  // one.
  if (snapshot.temperatures) json["temperatures"] = list(*snapshot.temperatures);
  return json;
}

Json toJSON(const FanControlResponse& response) {
  Json json = Json::object();
  json["succeeded"] = response.succeeded;
  // A reading that is not finite throws from in here and abandons the whole response.
  json["snapshot"] = toJSON(response.snapshot);
  if (response.error) json["error"] = toString(*response.error);
  return json;
}

template <>
FanControlFanReading fromJSON<FanControlFanReading>(const Json& json) {
  object(json, "fan reading");
  // The braces fill the members by position, so this order must match the struct's declaration;
  // swapping two of the reals would still compile. They also evaluate left to right, so the first
  // bad member is the one reported.
  return {integer(required(json, "index"), "index"),
          real(required(json, "actualRPM"), "actualRPM"),
          real(required(json, "minimumRPM"), "minimumRPM"),
          real(required(json, "maximumRPM"), "maximumRPM"),
          real(required(json, "targetRPM"), "targetRPM"),
          boolean(required(json, "isManuallyControlled"), "isManuallyControlled")};
}

template <>
FanControlTemperatureReading fromJSON<FanControlTemperatureReading>(const Json& json) {
  object(json, "temperature reading");
  return {source(required(json, "source"), "source"), real(required(json, "celsius"), "celsius")};
}

template <>
FanControlCurvePoint fromJSON<FanControlCurvePoint>(const Json& json) {
  object(json, "curve point");
  return {integer(required(json, "temperature"), "temperature"),
          integer(required(json, "coolingLevel"), "coolingLevel")};
}

template <>
FanControlCurve fromJSON<FanControlCurve>(const Json& json) {
  object(json, "curve");
  return {source(required(json, "sensor"), "sensor"),
          listOf<FanControlCurvePoint>(required(json, "points"), "points")};
}

template <>
std::vector<FanControlCurve> fromJSON<std::vector<FanControlCurve>>(const Json& json) {
  // The root is the array itself, so the label "curves" serves only for the error message.
  return listOf<FanControlCurve>(json, "curves");
}

// Checks form only: a manualLevel of any 64-bit value passes here. Whether the configuration is
// acceptable is decided by the policy in decodeConfiguration.
template <>
FanControlConfiguration fromJSON<FanControlConfiguration>(const Json& json) {
  object(json, "configuration");
  return {enumeration<FanControlMode>(required(json, "mode"), "mode", fanControlModeFromString),
          integer(required(json, "manualLevel"), "manualLevel"),
          listOf<FanControlCurve>(required(json, "curves"), "curves")};
}

// The fan list and the cooling flag must be present, even when the list is empty. The other
// members may be absent or null and then keep their default, which mirrors how toJSON leaves them
// out.
template <>
FanControlSnapshot fromJSON<FanControlSnapshot>(const Json& json) {
  object(json, "snapshot");
  FanControlSnapshot snapshot;
  snapshot.fans = listOf<FanControlFanReading>(required(json, "fans"), "fans");
  snapshot.isCooling = boolean(required(json, "isCooling"), "isCooling");
  if (const Json* value = optional(json, "endsAt")) {
    snapshot.endsAt = platform::foundation::Date{real(*value, "endsAt")};
  }
  if (const Json* value = optional(json, "stopReason")) {
    snapshot.stopReason =
        enumeration<FanControlStopReason>(*value, "stopReason", fanControlStopReasonFromString);
  }
  if (const Json* value = optional(json, "coolingLevel"))
    snapshot.coolingLevel = integer(*value, "coolingLevel");
  // Once present, the nested configuration must be complete; a missing "mode" inside it fails the
  // whole snapshot.
  if (const Json* value = optional(json, "configuration")) {
    snapshot.configuration = fromJSON<FanControlConfiguration>(*value);
  }
  if (const Json* value = optional(json, "temperatures")) {
    snapshot.temperatures = listOf<FanControlTemperatureReading>(*value, "temperatures");
  }
  return snapshot;
}

// The flag and the error code are read independently, and neither is derived from the other.
template <>
FanControlResponse fromJSON<FanControlResponse>(const Json& json) {
  object(json, "response");
  FanControlResponse response;
  response.succeeded = boolean(required(json, "succeeded"), "succeeded");
  response.snapshot = fromJSON<FanControlSnapshot>(required(json, "snapshot"));
  if (const Json* value = optional(json, "error")) {
    response.error = enumeration<FanControlErrorCode>(*value, "error", fanControlErrorCodeFromString);
  }
  return response;
}

// Judges syntax only; a valid document of the wrong shape passes here and fails later in fromJSON.
std::optional<Json> parse(std::string_view text) {
  // The parser takes a NUL byte for the end of the input and would ignore whatever
  // follows it; JSON text never holds a raw NUL, so any NUL makes the document invalid.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // With exceptions off, the parser marks bad input, including extra text after the document, with
  // a discarded value, which must be tested before use.
  Json json = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

}  // namespace FanControlJSON

}  // namespace oxmere::helper
