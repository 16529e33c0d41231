#pragma once

#include <functional>

#include "nowplaying/protocol/VirivPlaybackRequest.h"

namespace oxmere::nowplaying {

class NowPlayingRuntime;

// Carries out one parsed command line in watch mode, on the watch queue. Queue
// commands hand over to the queue reader; a source choice is applied and then shown
// by `readNow` (a watch read, which publishes its own line); transport commands go to
// sendPlaybackCommandNow. Writes at most one reply line itself.
void sendPlaybackCommand(NowPlayingRuntime& runtime, const VirivPlaybackRequest& request,
                         const std::function<void()>& readNow);

}  // namespace oxmere::nowplaying
