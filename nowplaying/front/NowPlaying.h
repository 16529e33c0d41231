#pragma once

#include <string>

#include "nowplaying/front/NowPlayingRuntime.h"

// The three operations behind the library's exported C functions, which run them
// on NowPlayingRuntime::process().

// One read of what is playing, written as one output line. One-shot (outside watch
// mode): the system's current now-playing application, waiting at most
// oneShotInfoWait seconds for the framework's replies. In watch mode: the selected
// player with its capabilities, sources and playback revision; when its info does
// not arrive within 2 s the line {"error":"metadata timeout"} is written and the
// process ends with status 1.
void oxmereNowPlayingGet(NowPlayingRuntime& runtime);

// Watch mode: publishes on every change and takes commands on standard input. Writes
// {"error":"notifications unavailable"} and returns when the media framework or its
// notification registration cannot be loaded. Ends the process with status 0 at the
// end of standard input, and with status 1 when standard input cannot be read. A
// non-blocking standard input is waited on, never taken for its end.
void oxmereNowPlayingWatch(NowPlayingRuntime& runtime);

// Watch mode's set-up without its input thread and main loop: registers for the
// framework's notifications on the scheduler's main queue and queues the first read.
// False, after writing {"error":"notifications unavailable"}, when it cannot register.
bool startWatching(NowPlayingRuntime& runtime);

// Bytes of standard input in watch mode: framed into command lines on the main
// queue, each carried out on the watch queue.
void takeInput(NowPlayingRuntime& runtime, std::string bytes);

// Lets automatic player choice fall on players that are not music applications, then
// does what oxmereNowPlayingWatch does.
void oxmereNowPlayingWatchAll(NowPlayingRuntime& runtime);

// How long the one-shot read waits for the framework's replies before it writes
// {"error":"metadata timeout"} (and returns normally).
inline constexpr double oneShotInfoWait = 3.0;
