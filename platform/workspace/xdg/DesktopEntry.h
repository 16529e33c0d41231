#pragma once

// Applications as a Linux desktop describes them: XDG desktop entries and what
// /proc says about a process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxmere::platform::workspace::xdg {

struct DesktopEntry {
  std::string id;    // the desktop-file id ("mpv", "org.videolan.VLC")
  std::string path;  // the file it was read from
  std::optional<std::string> name;
  std::vector<std::string> categories;

  // Music and media players: filed under "Music", "Audio" or "Player", and not a
  // web browser. Media players list "Video" too and still play music.
  bool isMusicPlayer() const;
};

// A name usable as a desktop-file id: letters, digits, '.', '_', '-', not
// starting with '.', at most 255 bytes. Anything else is never looked up.
bool validDesktopId(std::string_view id);

// The [Desktop Entry] group of `text`; nothing when the group is missing.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string id, std::string path);

// The entry for `id` in $XDG_DATA_HOME/applications, then each of
// $XDG_DATA_DIRS/applications (the usual defaults when unset).
std::optional<DesktopEntry> findDesktopEntry(std::string_view id);

// The flatpak application id of a sandboxed process, from its .flatpak-info.
std::optional<std::string> flatpakAppId(int32_t pid);
// The process's short name (/proc/PID/comm), or nothing once it has gone.
std::optional<std::string> processName(int32_t pid);

}  // namespace oxmere::platform::workspace::xdg
