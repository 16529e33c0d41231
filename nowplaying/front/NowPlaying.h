#pragma once

#include <atomic>

// The three operations behind the library's exported C functions.

// One read of what is playing, written as one output line.
void oxmereNowPlayingGet();

// Watch mode: publishes on every change and takes commands on standard input. Writes
// {"error":"notifications unavailable"} and returns when the media framework or its
// notification registration cannot be loaded.
void oxmereNowPlayingWatch();

// Lets automatic player choice fall on players that are not music applications, then
// does what oxmereNowPlayingWatch does.
void oxmereNowPlayingWatchAll();

// Whether automatic choice may pick non-music players. False at start; set by
// oxmereNowPlayingWatchAll before watch mode starts and never cleared.
std::atomic<bool>& includeOtherPlayers();
