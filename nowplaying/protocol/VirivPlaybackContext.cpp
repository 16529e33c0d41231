/*
 * Extracts the player's pid and the playback revision from a JSON object, yielding a context only
 * when both are usable.
 */
#include "nowplaying/protocol/VirivPlaybackContext.h"

#include <cmath>
#include <limits>

namespace oxmere::nowplaying {

namespace {

// Each stored number form is range-checked in its own type before the cast, so a large value
// cannot wrap into a valid pid. 42 and 42.0 both give 42; 0 and 42.5 give nothing.
std::optional<int32_t> replyPID(const nlohmann::json& value) {
  constexpr int64_t kMaximum = std::numeric_limits<int32_t>::max();
  // is_number_integer is also true for unsigned values, which need the branch below.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto pid = value.get<int64_t>();
    if (pid >= 1 && pid <= kMaximum) return static_cast<int32_t>(pid);
  } else if (value.is_number_unsigned()) {
    const auto pid = value.get<uint64_t>();
    if (pid >= 1 && pid <= static_cast<uint64_t>(kMaximum)) return static_cast<int32_t>(pid);
  } else if (value.is_number_float()) {
    const double pid = value.get<double>();
    if (pid >= 1 && pid <= static_cast<double>(kMaximum) && std::floor(pid) == pid)
      return static_cast<int32_t>(pid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<VirivPlaybackContext> VirivPlaybackContext::fromReply(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto pidEntry = reply.find("pid");
  const auto revisionEntry = reply.find("playbackRevision");
  // The string test must come before get_ref, which throws on another type.
  if (pidEntry == reply.end() || revisionEntry == reply.end() || !revisionEntry->is_string())
    return std::nullopt;
  const auto pid = replyPID(*pidEntry);
  const auto revision = platform::foundation::UUID::parse(revisionEntry->get_ref<const std::string&>());
  if (!pid || !revision) return std::nullopt;
  return VirivPlaybackContext{*pid, *revision};
}

}  // namespace oxmere::nowplaying
