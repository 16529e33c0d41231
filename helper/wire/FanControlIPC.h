#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "helper/records/FanControlConfiguration.h"
#include "helper/records/FanControlResponse.h"

// The bytes that cross the connection between the application and the helper: UTF-8
// compact JSON documents of the wire records. Stateless; callable from any thread.
namespace oxmere::helper {

namespace FanControlIPC {

// Sent whenever a response cannot be encoded: a failed "controlFailed" command with
// the empty snapshot (84 bytes).
inline constexpr std::string_view fallbackReply =
    R"({"succeeded":false,"snapshot":{"fans":[],"isCooling":false},"error":"controlFailed"})";

// Never fails: a response that cannot be encoded (a non-finite real) gives fallbackReply.
std::string encode(const FanControlResponse& response);

// Nothing when the bytes are not a response document.
std::optional<FanControlResponse> decode(std::string_view bytes);

// Nothing when the configuration cannot be encoded.
std::optional<std::string> encode(const FanControlConfiguration& configuration);

// Nothing when the bytes do not decode or the policy's validConfiguration rejects the
// value; the caller is not told which.
std::optional<FanControlConfiguration> decodeConfiguration(std::string_view bytes);

}  // namespace FanControlIPC

}  // namespace oxmere::helper
