/*
 * Wraps the JSON conversion for the messages exchanged with the helper. Configurations are checked
 * against the policy on arrival, while responses are checked only for their form.
 */
#include "helper/wire/FanControlIPC.h"

#include "helper/policy/FanControlPolicy.h"
#include "helper/wire/FanControlJSON.h"

namespace oxmere::helper {

namespace FanControlIPC {

std::string encode(const FanControlResponse& response) {
  // The fallback is a ready-made text, so this path needs no second encoding that could fail too.
  return FanControlJSON::encode(response).value_or(std::string(fallbackReply));
}

std::optional<FanControlResponse> decode(std::string_view bytes) {
  return FanControlJSON::decode<FanControlResponse>(bytes);
}

std::optional<std::string> encode(const FanControlConfiguration& configuration) {
  return FanControlJSON::encode(configuration);
}

std::optional<FanControlConfiguration> decodeConfiguration(std::string_view bytes) {
  auto configuration = FanControlJSON::decode<FanControlConfiguration>(bytes);
  // Decoding must have succeeded before the policy may look at the value.
  if (!configuration || !FanControlPolicy::validConfiguration(*configuration)) return std::nullopt;
  return configuration;
}

}  // namespace FanControlIPC

}  // namespace oxmere::helper
