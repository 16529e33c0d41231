#pragma once

#include <functional>

// One read in watch mode: selects the player to show and publishes it with its
// capabilities, sources and playback revision, or publishes that nothing is shown.
// When the player's info does not arrive within watchInfoWait seconds the line
// {"error":"metadata timeout"} is written and the process ends with status 1.
void readWatchedPlayer();

inline constexpr double watchInfoWait = 2.0;

// How a watch read asks for another read at an uptime moment (when the user's player
// choice is due to be released). Installed by the watch loop before its first read.
void setWatchRefreshAt(std::function<void(double)> refreshAt);
