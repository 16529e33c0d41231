#pragma once

#include <memory>

#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/queue/VirivNativeQueue.h"

namespace oxmere::nowplaying {

// The queue reader's way to the shown player: the playback layer's Target, reads and
// command sending. `playback` must outlive the player.
std::shared_ptr<VirivNativeQueue::Player> playbackQueuePlayer(VirivNativePlayback& playback);

}  // namespace oxmere::nowplaying
