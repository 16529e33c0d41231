#include "nowplaying/front/PlaybackCommandDispatch.h"

#include "nowplaying/front/SendPlaybackCommand.h"

void sendPlaybackCommand(const VirivPlaybackRequest& request) { sendPlaybackCommandNow(request); }
