#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "nowplaying/playback/PlaybackPosition.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/protocol/VirivPlaybackCommandFramer.h"
#include "nowplaying/queue/VirivNativeQueue.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/objc/PropertyList.h"
#include "platform/workspace/NotificationCenter.h"

namespace platform::dispatch {
class WorkItem;
}

// Everything the library's reads, watch mode and commands share: the scheduler and
// clock they run on, and the services that live as long as the library does. The
// exported entry points use process(); tests make their own on a virtual scheduler,
// so each starts from nothing and its waits, debounces and countdowns run on
// virtual time. Must outlive the work it has queued (the process runtime is never
// destroyed; a test's is destroyed before its scheduler).
class NowPlayingRuntime {
 public:
  explicit NowPlayingRuntime(platform::dispatch::Scheduler& scheduler);
  ~NowPlayingRuntime();
  NowPlayingRuntime(const NowPlayingRuntime&) = delete;
  NowPlayingRuntime& operator=(const NowPlayingRuntime&) = delete;

  // The runtime of the exported entry points, on the system scheduler.
  static NowPlayingRuntime& process();

  platform::dispatch::Scheduler& scheduler() const { return scheduler_; }
  platform::process::Clock& clock() const { return scheduler_.clock(); }

  VirivNativePlayback& playback() { return playback_; }
  // Made on first use, with the playback layer as its way to the shown player.
  VirivNativeQueue& queue();
  PlaybackPositionMemory& positions() { return positions_; }

  // Whether watch mode has started (reads then select a player and publish revisions).
  std::atomic<bool>& watching() { return watching_; }

  // What watch mode keeps between reads.
  struct Watch {
    // Artwork of the last watch-mode read; decides "artworkUnchanged". Data objects
    // are immutable, so holding a reference keeps the bytes without copying them.
    std::mutex artworkLock;
    platform::objc::Ref<platform::objc::NSData> previousArtwork;
    // Asks for a refresh at an uptime moment; installed by watch mode.
    std::function<void(double)> readAt;
    // The rest is set up once by watch mode; `pending` and `framer` are touched only
    // on the main queue.
    std::shared_ptr<platform::dispatch::Queue> queue;
    std::shared_ptr<platform::dispatch::WorkItem> pending;
    VirivPlaybackCommandFramer framer;
    std::function<void()> refresh;
    std::vector<std::pair<platform::workspace::NotificationCenter*,
                          std::shared_ptr<platform::workspace::NotificationCenter::Observer>>>
        observers;
  };
  Watch& watch() { return watch_; }

 private:
  platform::dispatch::Scheduler& scheduler_;
  VirivNativePlayback playback_;
  PlaybackPositionMemory positions_;
  std::once_flag queueMade_;
  std::unique_ptr<VirivNativeQueue> queue_;
  std::atomic<bool> watching_{false};
  Watch watch_;
};
