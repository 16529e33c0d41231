#pragma once

#include <string>

namespace oxmere::nowplaying {

class NowPlayingRuntime;

// Watch mode's set-up without its input thread and main loop: registers for the
// framework's notifications on the scheduler's main queue, reads and publishes after
// every burst of change notifications (and when an application quits), and queues
// the first read. False, after writing {"error":"notifications unavailable"}, when it
// cannot register.
bool startWatching(NowPlayingRuntime& runtime);

// Bytes of standard input in watch mode: framed into command lines on the main
// queue, each carried out on the watch queue, in order.
void takeInput(NowPlayingRuntime& runtime, std::string bytes);

// After startWatching: reads standard input on a thread of its own and runs the main
// queue. Calls the runtime's exit action with status 0 at the end of standard input
// and with status 1 when it cannot be read, and reads no more; a non-blocking standard
// input is waited on.
void runWatchLoop(NowPlayingRuntime& runtime);

}  // namespace oxmere::nowplaying
