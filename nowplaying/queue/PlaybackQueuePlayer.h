#pragma once

#include <memory>

#include "nowplaying/queue/VirivNativeQueue.h"

// The queue reader's way to the shown player: the playback layer's Target, reads and
// command sending.
std::shared_ptr<VirivNativeQueue::Player> playbackQueuePlayer();
