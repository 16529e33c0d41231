#include "nowplaying/front/NowPlaying.h"

#include "nowplaying/front/Emit.h"
#include "nowplaying/playback/MediaRemoteBinding.h"

namespace {

// Only looked up so far, never called; the framework's own types take their place
// when the read and the watch loop are built on them.
using GetNowPlayingInfoFunction = void (*)(void* queue, void* completion);
using RegisterForNowPlayingNotificationsFunction = void (*)(void* queue);

}  // namespace

std::atomic<bool>& includeOtherPlayers() {
  static std::atomic<bool> flag{false};
  return flag;
}

void oxmereNowPlayingGet() {
  const auto getNowPlayingInfo = MediaRemoteBinding::function<GetNowPlayingInfoFunction>(
      MediaRemoteBinding::handle(), "MRMediaRemoteGetNowPlayingInfo");
  if (!getNowPlayingInfo) {
    emit({{"error", "MRMediaRemoteGetNowPlayingInfo unavailable"}});
    return;
  }
  // SEAM(now-playing read): the one-shot and watch-mode read starts here.
}

void oxmereNowPlayingWatch() {
  const auto registerForNotifications =
      MediaRemoteBinding::function<RegisterForNowPlayingNotificationsFunction>(
          MediaRemoteBinding::handle(), "MRMediaRemoteRegisterForNowPlayingNotifications");
  if (!registerForNotifications) {
    emit({{"error", "notifications unavailable"}});
    return;
  }
  // SEAM(watch loop): registration, observers, the command framer on standard input
  // and the main run loop start here.
}

void oxmereNowPlayingWatchAll() {
  includeOtherPlayers() = true;
  oxmereNowPlayingWatch();
}
