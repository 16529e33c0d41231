/*
 * Classifies players as music applications, publishes them as JSON and picks the one to show. The
 * choice filters the sources first, honours an explicit selection next, and then sorts the
 * remaining candidates into ranked tiers, of which the first with an entry decides. Within a tier
 * the previously shown player is favoured, which keeps the display from jumping between equals.
 */
#include "nowplaying/protocol/VirivPlaybackSource.h"

#include <algorithm>
#include <array>

#include "nowplaying/protocol/VirivPlaybackCommand.h"

namespace oxmere::nowplaying {

namespace {

constexpr std::array<std::string_view, 3> kMusicBundleIdentifiers = {"com.apple.Music", "com.apple.iTunes",
                                                                     "com.spotify.client"};
constexpr std::string_view kMusicCategory = "public.app-category.music";

bool isMusicBundle(std::optional<std::string_view> identifier) {
  return identifier && std::find(kMusicBundleIdentifiers.begin(), kMusicBundleIdentifiers.end(),
                                 *identifier) != kMusicBundleIdentifiers.end();
}

using Sources = std::vector<const VirivPlaybackSource*>;

// With duplicate pids the first in input order is returned.
const VirivPlaybackSource* withPID(const Sources& sources, std::optional<int32_t> pid) {
  if (!pid) return nullptr;
  for (const auto* source : sources) {
    if (source->pid == *pid) return source;
  }
  return nullptr;
}

// `tier` must not be empty, because the search for the lowest pid starts from its first element.
// The strict comparison keeps the earlier of two equal pids.
const VirivPlaybackSource* choiceInTier(const Sources& tier, std::optional<int32_t> previousPID,
                                        std::optional<int32_t> systemPID) {
  if (const auto* previous = withPID(tier, previousPID)) return previous;
  if (const auto* system = withPID(tier, systemPID)) return system;
  const VirivPlaybackSource* lowest = tier.front();
  for (const auto* source : tier) {
    if (source->pid < lowest->pid) lowest = source;
  }
  return lowest;
}

}  // namespace

bool VirivPlaybackSource::Selection::isValid() const {
  return pid > 0 && VirivPlaybackCommand::validIdentifier(bundleIdentifier);
}

nlohmann::json VirivPlaybackSource::reply() const {
  nlohmann::json object = {{"pid", pid},
                           {"bundleIdentifier", bundleIdentifier},
                           {"isMusicApp", isMusicApp},
                           {"isPlaying", isPlaying},
                           {"hasTrack", hasTrack}};
  if (displayName) object["displayName"] = *displayName;
  return object;
}

bool VirivPlaybackSource::isMusicApplication(std::optional<std::string_view> bundleIdentifier,
                                             std::optional<std::string_view> parentBundleIdentifier,
                                             std::optional<std::string_view> category) {
  if (category && *category == kMusicCategory) return true;
  return isMusicBundle(bundleIdentifier) || isMusicBundle(parentBundleIdentifier);
}

std::optional<VirivPlaybackSource> VirivPlaybackSource::preferred(
    const std::vector<VirivPlaybackSource>& sources, std::optional<int32_t> previousPID,
    std::optional<int32_t> systemPID, const std::optional<Selection>& selection, bool includeOtherPlayers) {
  // Holds pointers into `sources`, which stays unchanged during the call; the chosen element is
  // copied on return.
  Sources eligible;
  for (const auto& source : sources) {
    if (source.pid > 0 && source.hasTrack) eligible.push_back(&source);
  }
  if (selection) {
    for (const auto* source : eligible) {
      // Both pid and bundle identifier must agree, so a pid reused by another application does not
      // match. Without a match the automatic choice below takes over.
      if (source->selection() == *selection) return *source;
    }
  }

  // A source can sit in several tiers, as a playing music application does in the first and last.
  // Given a paused music application with pid 40 and another player with pid 7 that is playing,
  // the result is 7 with includeOtherPlayers and 40 without.
  std::array<Sources, 4> tiers;
  for (const auto* source : eligible) {
    if (source->isMusicApp && source->isPlaying) tiers[0].push_back(source);
    if (includeOtherPlayers && !source->isMusicApp && source->isPlaying) tiers[1].push_back(source);
    if (includeOtherPlayers && !source->isMusicApp && previousPID && source->pid == *previousPID) {
      tiers[2].push_back(source);
    }
    if (source->isMusicApp) tiers[3].push_back(source);
  }
  for (const auto& tier : tiers) {
    if (!tier.empty()) return *choiceInTier(tier, previousPID, systemPID);
  }
  // Reached only when no music application is eligible, since one would have filled the last tier.
  if (includeOtherPlayers) {
    if (const auto* system = withPID(eligible, systemPID)) return *system;
  }
  return std::nullopt;
}

}  // namespace oxmere::nowplaying
