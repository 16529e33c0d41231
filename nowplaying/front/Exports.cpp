// The library's only exported symbols; everything else is hidden by the build.
#include "nowplaying/front/NowPlaying.h"

#define OXMERE_EXPORT extern "C" __attribute__((visibility("default")))

OXMERE_EXPORT void oxmere_now_playing_get() { oxmereNowPlayingGet(NowPlayingRuntime::process()); }
OXMERE_EXPORT void oxmere_now_playing_watch() { oxmereNowPlayingWatch(NowPlayingRuntime::process()); }
OXMERE_EXPORT void oxmere_now_playing_watch_all() { oxmereNowPlayingWatchAll(NowPlayingRuntime::process()); }
