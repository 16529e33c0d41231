// The library's only exported symbols; everything else is hidden by the build.
#include "nowplaying/front/NowPlaying.h"

#define OXMERE_EXPORT extern "C" __attribute__((visibility("default")))

OXMERE_EXPORT void oxmere_now_playing_get() { oxmereNowPlayingGet(); }
OXMERE_EXPORT void oxmere_now_playing_watch() { oxmereNowPlayingWatch(); }
OXMERE_EXPORT void oxmere_now_playing_watch_all() { oxmereNowPlayingWatchAll(); }
