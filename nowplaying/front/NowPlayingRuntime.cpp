#include "nowplaying/front/NowPlayingRuntime.h"

#include "nowplaying/queue/PlaybackQueuePlayer.h"
#include "platform/dispatch/WorkItem.h"

NowPlayingRuntime::NowPlayingRuntime(platform::dispatch::Scheduler& scheduler)
    : scheduler_(scheduler), playback_(scheduler) {}

NowPlayingRuntime::~NowPlayingRuntime() {
  for (const auto& [center, observer] : watch_.observers) center->removeObserver(observer);
}

NowPlayingRuntime& NowPlayingRuntime::process() {
  // Never destroyed: framework replies may still arrive while the process exits.
  static auto* runtime = new NowPlayingRuntime(platform::dispatch::Scheduler::system());
  return *runtime;
}

VirivNativeQueue& NowPlayingRuntime::queue() {
  std::call_once(queueMade_, [this] {
    queue_ = std::make_unique<VirivNativeQueue>(scheduler_);
    queue_->setPlayer(playbackQueuePlayer(playback_));
  });
  return *queue_;
}
