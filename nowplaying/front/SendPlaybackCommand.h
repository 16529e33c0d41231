#pragma once

#include "nowplaying/protocol/VirivPlaybackRequest.h"

class NowPlayingRuntime;

// Carries out one parsed command line in watch mode, on the watch queue. Transport
// commands reach only the player and track the quoted context still describes; queue
// commands hand over to the queue reader. Writes at most one reply line itself.
void sendPlaybackCommandNow(NowPlayingRuntime& runtime, const VirivPlaybackRequest& request);
