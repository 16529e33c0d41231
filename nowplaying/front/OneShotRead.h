#pragma once

#include "platform/foundation/Duration.h"

namespace oxmere::nowplaying {

class NowPlayingRuntime;

// How long the one-shot read waits for the framework's replies before it writes
// {"error":"metadata timeout"} (and returns normally).
inline constexpr platform::foundation::Duration oneShotInfoWait{3.0};

// One read of the system's current now-playing application, outside watch mode: its
// info, pid, display identifier and whether it plays, written as one line.
void readNowPlayingOnce(NowPlayingRuntime& runtime);

}  // namespace oxmere::nowplaying
