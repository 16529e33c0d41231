#pragma once

#include <cstdint>
#include <optional>

#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/protocol/VirivPlaybackContext.h"
#include "platform/foundation/Duration.h"
#include "platform/objc/PropertyList.h"

namespace oxmere::nowplaying {

// Commands typed by the user refer to what the application showed. These turn a quoted
// playback context into the player to command, only while it is still current and still
// plays the same track, and deliver one command to exactly that player. They block the
// caller (the watch queue) for bounded times; replies arrive on the selection callbacks
// queue and only fill private holders.
class VirivNativePlaybackCommands {
 public:
  static constexpr platform::foundation::Duration freshReadWait{1.0};
  static constexpr platform::foundation::Duration replyWait{2.0};

  // The Target commands for `context` would go to, or nothing when the context is no
  // longer the current one, the player quit, or a fresh read shows another track.
  static std::optional<VirivNativePlayback::Target> validatedTarget(VirivNativePlayback& playback,
                                                                    const VirivPlaybackContext& context);

  // Sends `command` with `options` (null: none) to the Target's player; true only when
  // the player answered that it handled it.
  static bool send(VirivNativePlayback& playback, int32_t command,
                   platform::objc::Ref<platform::objc::NSDictionary> options,
                   const VirivNativePlayback::Target& target);
};

}  // namespace oxmere::nowplaying
