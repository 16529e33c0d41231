#include "nowplaying/front/PlaybackCommandDispatch.h"

#include "nowplaying/front/SendPlaybackCommand.h"

void sendPlaybackCommand(NowPlayingRuntime& runtime, const VirivPlaybackRequest& request) {
  sendPlaybackCommandNow(runtime, request);
}
