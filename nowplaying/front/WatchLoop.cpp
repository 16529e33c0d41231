#include "nowplaying/front/WatchLoop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "nowplaying/framework/MediaRemoteNames.h"
#include "nowplaying/front/NowPlayingRuntime.h"
#include "nowplaying/front/PlaybackCommandDispatch.h"
#include "nowplaying/front/WatchRead.h"
#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/protocol/Emit.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/WorkItem.h"
#include "platform/foundation/Descriptors.h"
#include "platform/media/MediaRemote.h"
#include "platform/workspace/NotificationCenter.h"
#include "platform/workspace/Workspace.h"

namespace oxmere::nowplaying {

namespace {

using platform::dispatch::Queue;

constexpr platform::foundation::Duration debounce{0.12};

// The framework's change notifications; the player-state one is known only by its
// constant, the others by their names.
std::vector<std::string> notificationNames(const MediaRemoteBinding& framework) {
  std::vector<std::string> names;
  if (auto name = framework.stringConstant(mr::notification::playerPlaybackStateDidChange)) {
    names.push_back(*name);
  }
  for (const char* name :
       {mr::notification::nowPlayingInfoDidChange, mr::notification::applicationDidChange,
        mr::notification::applicationIsPlayingDidChange, mr::notification::playerNowPlayingInfoDidChange,
        mr::notification::playerStateDidChange, mr::notification::applicationClientStateDidChange,
        mr::notification::playerIsPlayingDidChange}) {
    names.emplace_back(name);
  }
  return names;
}

// Every change, and every moment a release countdown ends, asks for a read; reads
// asked for within `debounce` of each other are one read.
void observeChanges(NowPlayingRuntime& runtime, const std::shared_ptr<Queue>& main) {
  auto& watch = runtime.watch();
  watch.refresh = [&runtime, &watch] {
    if (watch.pending) watch.pending->cancel();
    watch.pending = platform::dispatch::WorkItem::create([&runtime] { readWatchedPlayer(runtime); });
    watch.queue->asyncAfter(debounce, watch.pending);
  };
  watch.readAt = [&runtime, &watch, main](platform::foundation::Duration moment) {
    const auto delay = std::max(platform::foundation::Duration::zero(), moment - runtime.clock().uptime());
    main->asyncAfter(delay, [&watch] { watch.refresh(); });
  };

  auto& center = runtime.notifications();
  for (const auto& name : notificationNames(runtime.framework())) {
    watch.observers.emplace_back(
        &center, center.addObserver(name, nullptr, main, [&watch](const auto&) { watch.refresh(); }));
  }
  auto& workspaceCenter = runtime.workspace().notificationCenter();
  watch.observers.emplace_back(
      &workspaceCenter,
      workspaceCenter.addObserver(platform::workspace::NSWorkspaceDidTerminateApplicationNotification,
                                  nullptr, main, [&watch](const auto&) { watch.refresh(); }));
}

// Bytes from standard input, waiting while none are there: the count, 0 at its end,
// -1 when it cannot be read. A host may have made it non-blocking, and a signal may
// interrupt the read; neither is the end of input.
ssize_t readInput(char* buffer, size_t size) {
  for (;;) {
    const ssize_t count = platform::foundation::readSome(STDIN_FILENO, buffer, size);
    if (count >= 0) return count;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (platform::foundation::pollDescriptors(&input, 1, -1) < 0) return -1;
  }
}

}  // namespace

bool startWatching(NowPlayingRuntime& runtime) {
  const auto registerForNotifications = runtime.framework().function(mr::registerForNowPlayingNotifications);
  if (!registerForNotifications) {
    runtime.emit({{"error", "notifications unavailable"}});
    return false;
  }
  runtime.watching() = true;
  auto& scheduler = runtime.scheduler();
  auto main = scheduler.mainQueue();
  (*registerForNotifications)(main);

  auto& watch = runtime.watch();
  watch.queue = Queue::create("com.oxmere.now-playing-watch", scheduler);
  observeChanges(runtime, main);
  watch.queue->async([&runtime] { readWatchedPlayer(runtime); });
  return true;
}

void takeInput(NowPlayingRuntime& runtime, std::string bytes) {
  // The main queue owns the framer; commands run on the watch queue.
  runtime.scheduler().mainQueue()->async([&runtime, bytes = std::move(bytes)] {
    auto& watch = runtime.watch();
    for (auto& request : watch.framer.append(bytes)) {
      if (!request) {
        runtime.emit({{"sent", false}});
      } else {
        watch.queue->async([&runtime, request = std::move(*request)] {
          sendPlaybackCommand(runtime, request, [&runtime] { readWatchedPlayer(runtime); });
        });
      }
    }
  });
}

void runWatchLoop(NowPlayingRuntime& runtime) {
  std::thread([&runtime] {
    for (;;) {
      char buffer[4096];
      const ssize_t count = readInput(buffer, sizeof buffer);
      // The end of input ends the process, also mid-read.
      if (count <= 0) return runtime.exit(count == 0 ? 0 : 1);
      takeInput(runtime, std::string(buffer, static_cast<size_t>(count)));
    }
  }).detach();
  runtime.scheduler().runMain();
}

}  // namespace oxmere::nowplaying
