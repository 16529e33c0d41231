#pragma once

#include "nowplaying/front/NowPlayingRuntime.h"
#include "nowplaying/front/OneShotRead.h"
#include "nowplaying/front/WatchLoop.h"

namespace oxmere::nowplaying {

// The three operations behind the library's exported C functions, which run them
// on the process's runtime (built in Exports.cpp). The reads they make are in OneShotRead and
// WatchRead, watch mode itself in WatchLoop, and the commands it takes in
// PlaybackCommandDispatch.

// One read of what is playing, written as one output line. One-shot (outside watch
// mode): the system's current now-playing application, waiting at most
// oneShotInfoWait seconds for the framework's replies. In watch mode: the selected
// player with its capabilities, sources and playback revision; when its info does
// not arrive within 2 s the line {"error":"metadata timeout"} is written and the
// runtime's exit action is called with status 1.
void oxmereNowPlayingGet(NowPlayingRuntime& runtime);

// Watch mode: publishes on every change and takes commands on standard input. Writes
// {"error":"notifications unavailable"} and returns when the media framework or its
// notification registration cannot be loaded. Calls the runtime's exit action with
// status 0 at the end of standard input, and with status 1 when standard input cannot
// be read. A non-blocking standard input is waited on, never taken for its end.
void oxmereNowPlayingWatch(NowPlayingRuntime& runtime);

// Lets automatic player choice fall on players that are not music applications, then
// does what oxmereNowPlayingWatch does.
void oxmereNowPlayingWatchAll(NowPlayingRuntime& runtime);

}  // namespace oxmere::nowplaying
