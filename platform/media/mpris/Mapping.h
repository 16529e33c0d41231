#pragma once

// Turning what a player publishes into the framework's values. Everything here
// is untrusted input from whichever process claimed a player name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/media/mpris/Value.h"
#include "platform/objc/PropertyList.h"

namespace oxmere::platform::media::mpris {

// The largest cover handed on; bigger files and data URIs give no artwork.
inline constexpr size_t kMaximumArtworkBytes = 12 * 1024 * 1024;

struct Track {
  std::optional<std::string> trackId;  // the player's object path for the track
  std::optional<std::string> title, artist, album, artUrl, url;
  std::optional<double> duration;  // seconds, positive

  // The identifier the framework publishes: the track id plus a digest of the
  // URL, because some players reuse one track id per playlist slot.
  std::optional<std::string> contentItemIdentifier() const;
  bool empty() const { return !title && !artist && !album && !duration; }
};

// The track described by an `a{sv}` Metadata value; wrong types read as absent.
Track trackFromMetadata(const Value& metadata);

// "Playing" 1, "Paused" 2, "Stopped" 3, anything else 0.
uint32_t playbackStateFrom(const Value* status);

// The cover behind an artUrl: a local regular file (file://) or a data: URI, at
// most kMaximumArtworkBytes. Anything else (http, directories, FIFOs, devices,
// unreadable or oversized files) gives none; nothing is ever fetched.
std::optional<std::vector<uint8_t>> loadArtwork(std::string_view url);

// What a player's state reads as at one instant.
struct Playback {
  double elapsed = 0;  // seconds
  foundation::Date timestamp;
  double rate = 0;  // 0 unless playing
};

// The now-playing info dictionary, or null when the track says nothing.
objc::Ref<objc::NSDictionary> infoDictionary(const Track& track, const Playback& playback,
                                             const std::optional<std::vector<uint8_t>>& artwork);

// A track id that can be sent back to the player: an object path that is not
// the "no track" path.
bool usableTrackId(const std::string& id);

// The bus name's own part without an instance suffix:
// "org.mpris.MediaPlayer2.vlc.instance7389" and "...mpv.instance_a-1" give "vlc"
// and "mpv". Names outside the MPRIS prefix give "".
std::string busNameIdentity(std::string_view name);

// Whether a player with `properties` (org.mpris.MediaPlayer2.Player) in
// playback `state` would carry out the framework's `command` now. Nothing is
// offered to a player that says it cannot be controlled.
bool commandEnabled(const Value& properties, uint32_t state, bool trackList, int32_t command);

// The Player method that carries out a transport command (0 play, 1 pause,
// 2 toggle, 4 next, 5 previous), or null when it is not enabled. The toggle is
// PlayPause only where the player can both pause (the interface has PlayPause
// fail otherwise) and, when not playing, play; a player that cannot pause is
// sent Play while it is not playing and offered no toggle while it plays.
const char* transportMethod(const Value& properties, uint32_t state, int32_t command);

// The entries of a track list from its current track on: `count` entries
// starting `first` places after `current` (0 is the current track itself).
// None when the current track is not in the list.
std::vector<std::string> upNextTracks(const std::vector<std::string>& tracks, const std::string& current,
                                      size_t first, size_t count);

}  // namespace oxmere::platform::media::mpris
