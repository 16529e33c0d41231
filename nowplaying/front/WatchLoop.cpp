#include "nowplaying/front/WatchLoop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nowplaying/framework/MediaRemoteNames.h"
#include "nowplaying/front/PlaybackCommandDispatch.h"
#include "nowplaying/front/WatchRead.h"
#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/protocol/Emit.h"
#include "nowplaying/protocol/VirivPlaybackCommandFramer.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/WorkItem.h"
#include "platform/foundation/Uptime.h"
#include "platform/workspace/NotificationCenter.h"
#include "platform/workspace/Workspace.h"

namespace {

using platform::dispatch::Queue;

constexpr double debounce = 0.12;

// Process-wide for the life of watch mode.
std::shared_ptr<Queue>& watchQueue() {
  static const auto value = new std::shared_ptr<Queue>(Queue::create("com.oxmere.now-playing-watch"));
  return *value;
}

// A read after a quiet moment: every request cancels the one still waiting. Runs on
// the main thread only, which owns the pending slot.
void refresh() {
  static auto* pending = new std::shared_ptr<platform::dispatch::WorkItem>;
  if (*pending) (*pending)->cancel();
  *pending = platform::dispatch::WorkItem::create([] { readWatchedPlayer(); });
  watchQueue()->asyncAfter(debounce, *pending);
}

// The framework's change notifications; the player-state one is known only by its
// constant, the others by their names.
std::vector<std::string> notificationNames() {
  std::vector<std::string> names;
  if (auto name = MediaRemoteBinding::stringConstant(mr::notification::playerPlaybackStateDidChange)) {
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

void observeChanges(const std::shared_ptr<Queue>& main) {
  static auto* observers =
      new std::vector<std::shared_ptr<platform::workspace::NotificationCenter::Observer>>;
  auto& center = platform::workspace::NotificationCenter::defaultCenter();
  for (const auto& name : notificationNames()) {
    observers->push_back(center.addObserver(name, nullptr, main, [](const auto&) { refresh(); }));
  }
  observers->push_back(platform::workspace::Workspace::shared().notificationCenter().addObserver(
      platform::workspace::NSWorkspaceDidTerminateApplicationNotification, nullptr, main,
      [](const auto&) { refresh(); }));
}

// Bytes from standard input, waiting while none are there: the count, 0 at its end,
// -1 when it cannot be read. A host may have made it non-blocking, and a signal may
// interrupt the read; neither is the end of input.
ssize_t readInput(char* buffer, size_t size) {
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, buffer, size);
    if (count >= 0) return count;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

// Frames on the main thread, which owns the framer; commands run on the watch queue.
void takeInput(const std::string& bytes) {
  static auto* framer = new VirivPlaybackCommandFramer;
  for (auto& request : framer->append(bytes)) {
    if (!request) {
      emit({{"sent", false}});
    } else {
      watchQueue()->async(
          [request = std::move(*request)] { sendPlaybackCommand(request, [] { readWatchedPlayer(); }); });
    }
  }
}

void startCommandInput(const std::shared_ptr<Queue>& main) {
  std::thread([main] {
    for (;;) {
      char buffer[4096];
      const ssize_t count = readInput(buffer, sizeof buffer);
      if (count == 0) std::_Exit(0);  // end of input ends the process, also mid-read
      if (count < 0) std::_Exit(1);
      main->async([bytes = std::string(buffer, static_cast<size_t>(count))] { takeInput(bytes); });
    }
  }).detach();
}

}  // namespace

void runWatchLoop(MRMediaRemoteRegisterForNowPlayingNotificationsFunction registerForNotifications) {
  auto& scheduler = platform::dispatch::Scheduler::system();
  auto main = scheduler.mainQueue();
  registerForNotifications(main);
  watchQueue();
  setWatchRefreshAt([main](double moment) {
    const double delay = std::max(0.0, moment - platform::foundation::systemUptime());
    main->asyncAfter(delay, [] { refresh(); });
  });
  observeChanges(main);
  startCommandInput(main);
  watchQueue()->async([] { readWatchedPlayer(); });
  scheduler.runMain();
}
