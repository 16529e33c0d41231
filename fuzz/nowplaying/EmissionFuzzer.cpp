// Encodes arbitrary JSON documents as output lines; the strings "nan", "inf" and
// "-inf" stand for non-finite numbers, which JSON text cannot carry. The line must
// hold no raw line feed and parse back to exactly the input minus its top-level
// non-finite entries, or be the fixed error object when the input is not an object
// or holds a non-finite number deeper down.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "nowplaying/protocol/Emit.h"

using namespace oxmere::nowplaying;

namespace {

using nlohmann::json;

void require(bool condition) {
  if (!condition) std::abort();
}

bool isNonFinite(const json& value) { return value.is_number_float() && !std::isfinite(value.get<double>()); }

// Replaces the marker strings by non-finite numbers; answers whether any was placed.
bool placeNonFinite(json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "nan")
      value = std::numeric_limits<double>::quiet_NaN();
    else if (text == "inf")
      value = std::numeric_limits<double>::infinity();
    else if (text == "-inf")
      value = -std::numeric_limits<double>::infinity();
    return isNonFinite(value);
  }
  bool placed = false;
  if (value.is_structured()) {
    for (auto& element : value) placed = placeNonFinite(element) || placed;
  }
  return placed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json input = json::parse(data, data + size, nullptr, false);
  if (input.is_discarded()) return 0;
  bool nestedNonFinite = false;
  if (input.is_object()) {
    for (auto& [key, value] : input.items()) {
      const bool placed = placeNonFinite(value);
      nestedNonFinite = nestedNonFinite || (placed && !isNonFinite(value));
    }
  }

  const std::string line = encodedReply(input);
  require(line.find('\n') == std::string::npos);
  const json output = json::parse(line, nullptr, false);
  require(output.is_object());
  if (!input.is_object() || nestedNonFinite) {
    require(output == json{{"error", "json"}});
    return 0;
  }
  json expected = input;
  for (const auto& [key, value] : input.items()) {
    if (isNonFinite(value)) expected.erase(key);
  }
  require(output == expected);
  return 0;
}
