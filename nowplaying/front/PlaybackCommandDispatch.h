#pragma once

#include "nowplaying/protocol/VirivPlaybackRequest.h"

class NowPlayingRuntime;

// Carries out one parsed command line in watch mode, on the watch queue. Writes at
// most one reply line itself; the reads it triggers publish their own objects.
void sendPlaybackCommand(NowPlayingRuntime& runtime, const VirivPlaybackRequest& request);
