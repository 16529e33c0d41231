#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/PlaybackPosition.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/protocol/Emit.h"
#include "nowplaying/protocol/VirivPlaybackCommandFramer.h"
#include "nowplaying/queue/VirivNativeQueue.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/objc/PropertyList.h"
#include "platform/workspace/NotificationCenter.h"

namespace oxmere::platform::dispatch {
class WorkItem;
}

namespace oxmere::platform::workspace {
class Workspace;
}

namespace oxmere::nowplaying {

// Everything the library's reads, watch mode and commands share: the environment they
// run in, and the services that live as long as the library does. Nothing below the
// exports reaches a global: the exported entry points build the one runtime of the
// process (system scheduler, standard output, the process's exit, the framework next
// to the library, the shared workspace and default centre) and pass it down; tests
// build theirs on a virtual scheduler with a list for the lines, so each starts from
// nothing, its waits, debounces and countdowns run on virtual time, and several can
// live in one process. Must outlive the work it has queued (the process runtime is
// never destroyed; a test's is destroyed before its scheduler).
class NowPlayingRuntime {
 public:
  // Called with the status the process should end with (watch mode at the end of its
  // input, or after a read that timed out). The exports' action ends the process at
  // once; any other may return, and the caller then stops what it was doing.
  using ExitAction = std::function<void(int status)>;

  struct Environment {
    platform::dispatch::Scheduler& scheduler;
    // Takes every line the library writes, from any of its queues.
    LineOutput output;
    ExitAction exit;
    MediaRemoteBinding framework;
    // Running applications and their bundles; its centre tells of applications that quit.
    platform::workspace::Workspace& workspace;
    // Where the framework posts its change notifications.
    platform::workspace::NotificationCenter& notifications;
  };

  explicit NowPlayingRuntime(Environment environment);
  ~NowPlayingRuntime();
  NowPlayingRuntime(const NowPlayingRuntime&) = delete;
  NowPlayingRuntime& operator=(const NowPlayingRuntime&) = delete;

  platform::dispatch::Scheduler& scheduler() const { return environment_.scheduler; }
  platform::process::Clock& clock() const { return environment_.scheduler.clock(); }
  const MediaRemoteBinding& framework() const { return environment_.framework; }
  platform::workspace::Workspace& workspace() const { return environment_.workspace; }
  platform::workspace::NotificationCenter& notifications() const { return environment_.notifications; }

  // Hands one line to the output.
  void emit(const nlohmann::json& object, std::span<const Base64Entry> base64 = {}) const {
    environment_.output(object, base64);
  }
  // Asks for the process to end with `status` (see ExitAction).
  void exit(int status) const { environment_.exit(status); }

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
    std::function<void(platform::foundation::Duration)> readAt;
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
  const Environment environment_;
  VirivNativePlayback playback_;
  PlaybackPositionMemory positions_;
  std::once_flag queueMade_;
  std::unique_ptr<VirivNativeQueue> queue_;
  std::atomic<bool> watching_{false};
  Watch watch_;
};

}  // namespace oxmere::nowplaying
