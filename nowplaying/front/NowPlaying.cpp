#include "nowplaying/front/NowPlaying.h"

#include "nowplaying/framework/MediaRemoteNames.h"
#include "nowplaying/front/OneShotRead.h"
#include "nowplaying/front/WatchLoop.h"
#include "nowplaying/front/WatchRead.h"
#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/protocol/Emit.h"

std::atomic<bool>& watching() {
  static std::atomic<bool> flag{false};
  return flag;
}

void oxmereNowPlayingGet() {
  if (watching()) {
    readWatchedPlayer();
  } else {
    readNowPlayingOnce();
  }
}

void oxmereNowPlayingWatch() {
  const auto registerForNotifications = MediaRemoteBinding::function(mr::registerForNowPlayingNotifications);
  if (!registerForNotifications) {
    emit({{"error", "notifications unavailable"}});
    return;
  }
  watching() = true;
  runWatchLoop(*registerForNotifications);
}

void oxmereNowPlayingWatchAll() {
  VirivNativePlayback::includeOtherPlayers() = true;
  oxmereNowPlayingWatch();
}
