#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/foundation/UUID.h"

namespace oxmere::nowplaying {

// What the application quotes back with a transport command: the player it was
// showing and the playback revision of the track it was showing.
struct VirivPlaybackContext {
  int32_t pid = 0;
  platform::foundation::UUID revision;

  // The context of a published now-playing object: "pid" a number (not a boolean)
  // whose value is a whole number 1...2147483647 and "playbackRevision" a UUID string.
  // Nothing when either is missing or malformed.
  static std::optional<VirivPlaybackContext> fromReply(const nlohmann::json& reply);

  friend bool operator==(const VirivPlaybackContext&, const VirivPlaybackContext&) = default;
};

}  // namespace oxmere::nowplaying
