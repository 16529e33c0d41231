/*
 * Routes the three operations to the one-shot read, the watched-player read or the watch loop,
 * depending on whether the runtime is already watching.
 */
#include "nowplaying/front/NowPlaying.h"

#include "nowplaying/front/OneShotRead.h"
#include "nowplaying/front/WatchLoop.h"
#include "nowplaying/front/WatchRead.h"

namespace oxmere::nowplaying {

void oxmereNowPlayingGet(NowPlayingRuntime& runtime) {
  if (runtime.watching()) {
    readWatchedPlayer(runtime);
  } else {
    readNowPlayingOnce(runtime);
  }
}

void oxmereNowPlayingWatch(NowPlayingRuntime& runtime) {
  if (!startWatching(runtime)) return;
  runWatchLoop(runtime);
}

void oxmereNowPlayingWatchAll(NowPlayingRuntime& runtime) {
  // Set before watching starts, so the loop runs with it from the beginning.
  runtime.playback().includeOtherPlayers() = true;
  oxmereNowPlayingWatch(runtime);
}

}  // namespace oxmere::nowplaying
