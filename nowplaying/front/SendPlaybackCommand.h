#pragma once

#include "nowplaying/protocol/VirivPlaybackRequest.h"

namespace oxmere::nowplaying {

class NowPlayingRuntime;

// Carries out one transport command (seek, play/pause, next, previous) in watch mode,
// on the watch queue, and writes {"sent":true|false}. It reaches only the player and
// track the quoted context still describes.
void sendPlaybackCommandNow(NowPlayingRuntime& runtime, const VirivPlaybackRequest& request);

}  // namespace oxmere::nowplaying
