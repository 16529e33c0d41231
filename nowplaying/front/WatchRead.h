#pragma once

#include "platform/foundation/Duration.h"

namespace oxmere::nowplaying {

class NowPlayingRuntime;

inline constexpr platform::foundation::Duration watchInfoWait{2.0};

// One read in watch mode: selects the player to show and publishes it with its
// capabilities, sources and playback revision, or publishes that nothing is shown.
// When the player's info does not arrive within watchInfoWait seconds the line
// {"error":"metadata timeout"} is written and the runtime's exit action is called with
// status 1 (nothing is published when it returns). A
// pending release of the user's player choice is handed to the runtime's
// Watch::readAt, when watch mode has installed it.
void readWatchedPlayer(NowPlayingRuntime& runtime);

}  // namespace oxmere::nowplaying
