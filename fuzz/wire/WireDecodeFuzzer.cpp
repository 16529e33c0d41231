// Outside bytes through every decoder of the wire contract: each input decodes to a
// valid value or to nothing, nothing holding a NUL byte decodes, and whatever decodes
// re-encodes to a document that decodes to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "helper/policy/FanControlPolicy.h"
#include "helper/wire/FanControlIPC.h"

using namespace oxmere::helper;

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "wire_decode_fuzzer: %s\n", what);
    std::abort();
  }
}

// JSON text never holds a raw NUL; one that decoded would hide what follows it.
void noNul(std::string_view bytes) {
  check(bytes.find('\0') == std::string_view::npos, "decoded bytes holding a NUL");
}

void configuration(std::string_view bytes) {
  const auto decoded = FanControlIPC::decodeConfiguration(bytes);
  if (!decoded) return;
  noNul(bytes);
  check(FanControlPolicy::validConfiguration(*decoded), "decoded an invalid configuration");
  const auto encoded = FanControlIPC::encode(*decoded);
  check(encoded.has_value(), "a decoded configuration does not encode");
  check(FanControlIPC::decodeConfiguration(*encoded) == decoded, "configuration changed on the round trip");
}

void curves(std::string_view text) {
  const auto decoded = FanControlConfiguration::decodeCurves(text);
  if (!decoded) return;
  noNul(text);
  check(FanControlPolicy::validCurves(*decoded), "decoded invalid curves");
  const auto encoded = FanControlConfiguration::encodeCurves(*decoded);
  check(encoded.has_value(), "decoded curves do not encode");
  check(FanControlConfiguration::decodeCurves(*encoded) == decoded, "curves changed on the round trip");
}

void response(std::string_view bytes) {
  const auto decoded = FanControlIPC::decode(bytes);
  if (!decoded) return;
  noNul(bytes);
  const auto encoded = FanControlIPC::encode(*decoded);
  check(FanControlIPC::decode(encoded) == decoded, "response changed on the round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  configuration(bytes);
  curves(bytes);
  response(bytes);
  return 0;
}
