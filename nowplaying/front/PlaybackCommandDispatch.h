#pragma once

#include "nowplaying/protocol/VirivPlaybackRequest.h"

// Carries out one parsed command line in watch mode, on the watch queue. Writes at
// most one reply line itself; the reads it triggers publish their own objects.
void sendPlaybackCommand(const VirivPlaybackRequest& request);
