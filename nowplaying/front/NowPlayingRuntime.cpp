/*
 * Builds the shared runtime, takes its observers off their notification centres at the end, and
 * creates the queue reader only when someone first asks for it.
 */
#include "nowplaying/front/NowPlayingRuntime.h"

#include "nowplaying/queue/PlaybackQueuePlayer.h"
#include "platform/dispatch/WorkItem.h"

namespace oxmere::nowplaying {

NowPlayingRuntime::NowPlayingRuntime(Environment environment)
    : environment_(std::move(environment)),
      playback_(environment_.scheduler, environment_.framework, environment_.workspace) {}

NowPlayingRuntime::~NowPlayingRuntime() {
  // The observers' callbacks refer to watch_, so they go before that member is destroyed.
  for (const auto& [center, observer] : watch_.observers) center->removeObserver(observer);
}

VirivNativeQueue& NowPlayingRuntime::queue() {
  std::call_once(queueMade_, [this] {
    queue_ = std::make_unique<VirivNativeQueue>(environment_.scheduler, environment_.framework,
                                                environment_.notifications,
                                                [this](nlohmann::json line) { emit(line); });
    // Set inside the once-block, so no caller gets a queue without its player.
    queue_->setPlayer(playbackQueuePlayer(playback_));
  });
  return *queue_;
}

}  // namespace oxmere::nowplaying
