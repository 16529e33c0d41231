#pragma once

// Shared by the sources of VirivNativePlayback only.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nowplaying/framework/MethodShape.h"
#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "platform/foundation/Duration.h"

namespace oxmere::nowplaying {

struct VirivNativePlayback::State {
  std::mutex lock;
  std::vector<VirivPlaybackSource> sources;
  std::optional<VirivPlaybackSource::Selection> selection;
  std::optional<platform::foundation::Duration> releaseAt;
  std::optional<Target> selected;
  std::optional<Identity> identity;
  std::optional<VirivPlaybackContext> context;
};

namespace playback_internal {

// Whether an info dictionary has a title that is not blank / reports a positive rate.
bool hasTitle(const platform::objc::NSDictionary* info);
bool isPlayingRate(const platform::objc::NSDictionary* info);
// Playing, not playing, or unknown, from a framework playback state.
std::optional<bool> stateIsPlaying(uint32_t state);
// A running, not terminated application with this pid and resolved bundle identifier.
bool stillRunning(const VirivNativePlayback& playback, int32_t pid, const std::string& bundleIdentifier);
// Music by its own bundle alone (identifier or category).
bool isMusicByOwnBundle(const VirivNativePlayback& playback,
                        const platform::workspace::RunningApplication& app);

}  // namespace playback_internal

}  // namespace oxmere::nowplaying
