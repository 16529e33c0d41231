#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxmere::nowplaying {

// One player that reports now-playing information, as seen in one read, and the
// rule that picks the player to show among several.
struct VirivPlaybackSource {
  // A player named by the user: process identifier plus bundle identifier.
  struct Selection {
    int32_t pid = 0;
    std::string bundleIdentifier;

    // pid above 0 and a bundle identifier that passes VirivPlaybackCommand::validIdentifier.
    bool isValid() const;

    friend bool operator==(const Selection&, const Selection&) = default;
  };

  int32_t pid = 0;
  std::string bundleIdentifier;
  bool isMusicApp = false;
  bool isPlaying = false;
  bool hasTrack = false;  // a title that is not blank after trimming
  std::optional<std::string> displayName;

  Selection selection() const { return {pid, bundleIdentifier}; }

  // The source as published: "pid", "bundleIdentifier", "isMusicApp", "isPlaying",
  // "hasTrack", and "displayName" only when there is one (never a null value).
  nlohmann::json reply() const;

  // True for the music category, else for a bundle identifier or parent bundle
  // identifier in the fixed set of music players. Exact, case-sensitive comparisons.
  static bool isMusicApplication(std::optional<std::string_view> bundleIdentifier,
                                 std::optional<std::string_view> parentBundleIdentifier,
                                 std::optional<std::string_view> category);

  // The player to show, always an unchanged element of `sources`, or nothing. Only
  // sources with a pid above 0 and a track are eligible. An explicit selection that
  // names an eligible source wins outright. Otherwise the first non-empty tier of
  // (music and playing; other and playing*; other with the previous pid*; all music)
  // (* only with includeOtherPlayers) decides: the previous pid, else the system pid,
  // else the lowest pid. With includeOtherPlayers and every tier empty, the eligible
  // source with the system pid.
  static std::optional<VirivPlaybackSource> preferred(const std::vector<VirivPlaybackSource>& sources,
                                                      std::optional<int32_t> previousPID,
                                                      std::optional<int32_t> systemPID,
                                                      const std::optional<Selection>& selection,
                                                      bool includeOtherPlayers);

  friend bool operator==(const VirivPlaybackSource&, const VirivPlaybackSource&) = default;
};

}  // namespace oxmere::nowplaying
