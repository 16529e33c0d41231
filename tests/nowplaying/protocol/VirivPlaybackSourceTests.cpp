/*
 * Checks how one player is picked from a list of playback sources, and the small rules around that
 * choice: which applications count as music, when a selection is valid and how a source is written
 * as JSON. Three builders make sources that differ in kind, playing state and track. The
 * preference table runs them through preferred() with a previous pid, a system pid, an optional
 * selection and a flag that admits other players. The chosen source must have the expected pid and
 * equal a member of the list.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nowplaying/protocol/VirivPlaybackSource.h"

using namespace oxmere::nowplaying;

namespace {

using Selection = VirivPlaybackSource::Selection;

VirivPlaybackSource music(int32_t pid, bool playing, bool track = true) {
  return {pid, "com.apple.Music", true, playing, track, std::nullopt};
}
// A second music application under another bundle identifier, so that two sources of the same rank
// can compete and the tie-break becomes visible.
VirivPlaybackSource otherMusic(int32_t pid, bool playing, bool track = true) {
  return {pid, "com.spotify.client", true, playing, track, std::nullopt};
}
// A source that is not a music application and is the one builder with a display name, which the
// reply test relies on.
VirivPlaybackSource browser(int32_t pid, bool playing, bool track = true) {
  return {pid, "org.example.browser", false, playing, track, "Browser"};
}

struct PreferenceCase {
  const char* name;
  std::vector<VirivPlaybackSource> sources;
  // Within a tier this pid wins over systemPID, and both win over the lowest pid. A pid that is
  // not in the tier is passed over.
  std::optional<int32_t> previousPID;
  std::optional<int32_t> systemPID;
  std::optional<Selection> selection;
  // When false, a source that is not a music application can be chosen only through a valid
  // selection.
  bool includeOtherPlayers;
  std::optional<int32_t> expectedPID;  // nothing: no source
};

// In the first row previous pid 20 beats 10, although 10 is both the system pid and the lowest.
// Playing ranks above history: a paused previous player loses to another that plays. With other
// players admitted, a playing browser beats paused music but not playing music. The fourth row
// lists 20 before 10 and expects 10, so list order does not decide.
TEST(VirivPlaybackSourceTest, PreferenceTiers) {
  // A selection must match pid and bundle together, because the system can give a finished
  // process's pid to another one. If it does not match, or its source has no track, the normal
  // ranking applies as though there were no selection.
  const std::vector<PreferenceCase> table = {
      {"two playing, previous wins", {music(10, true), otherMusic(20, true)}, 20, 10, {}, false, 20},
      {"two playing, system next", {music(10, true), otherMusic(20, true)}, {}, 20, {}, false, 20},
      {"two playing, previous absent from tier",
       {music(10, true), otherMusic(20, true)},
       99,
       20,
       {},
       false,
       20},
      {"two playing, lowest pid", {otherMusic(20, true), music(10, true)}, {}, {}, {}, false, 10},
      {"playing music beats paused previous",
       {music(10, false), otherMusic(20, true)},
       10,
       10,
       {},
       false,
       20},
      {"paused music over playing browser", {browser(5, true), music(10, false)}, {}, {}, {}, false, 10},
      {"playing browser with other players", {browser(5, true), music(10, false)}, {}, {}, {}, true, 5},
      {"playing music still first with other players",
       {browser(5, true), music(10, true)},
       5,
       5,
       {},
       true,
       10},
      {"previous non-music player kept",
       {browser(5, false), music(10, false), browser(7, false)},
       7,
       10,
       {},
       true,
       7},
      {"previous non-music ignored without flag", {browser(5, false), music(10, false)}, 5, 5, {}, false, 10},
      {"paused other player as system client", {browser(5, false)}, {}, 5, {}, true, 5},
      {"paused other player without flag", {browser(5, false)}, {}, 5, {}, false, {}},
      {"paused other player, not system client", {browser(5, false)}, {}, 6, {}, true, {}},
      {"selection beats playing music",
       {music(10, true), browser(5, false)},
       10,
       10,
       Selection{5, "org.example.browser"},
       false,
       5},
      {"selection without track ignored",
       {music(10, false), browser(5, true, false)},
       {},
       {},
       Selection{5, "org.example.browser"},
       false,
       10},
      {"selection with other bundle ignored",
       {music(10, false), browser(5, true)},
       {},
       {},
       Selection{5, "com.other"},
       false,
       10},
      {"no track is never chosen", {music(10, true, false)}, 10, 10, {}, true, {}},
      {"pid zero or negative never chosen",
       {music(0, true), music(-3, true)},
       0,
       -3,
       Selection{0, "com.apple.Music"},
       true,
       {}},
      {"empty list", {}, 1, 1, {}, true, {}},
  };
  for (const auto& row : table) {
    const auto chosen = VirivPlaybackSource::preferred(row.sources, row.previousPID, row.systemPID,
                                                       row.selection, row.includeOtherPlayers);
    // Mapping the result to an optional pid lets "no source" be compared like any other outcome.
    EXPECT_EQ(chosen ? std::optional(chosen->pid) : std::nullopt, row.expectedPID) << row.name;
    if (chosen) {
      // The pid alone could hide an altered copy, so the whole value is compared with the input
      // elements.
      bool isElement = false;
      for (const auto& source : row.sources) isElement = isElement || source == *chosen;
      EXPECT_TRUE(isElement) << row.name;
    }
  }
}

// Matching is exact and case-sensitive: a ".helper" suffix or a lower-case "music" is refused. A
// known parent or the music category is enough by itself, even when the bundle is unknown or
// absent.
TEST(VirivPlaybackSourceTest, MusicApplications) {
  using Optional = std::optional<std::string_view>;
  const struct {
    Optional bundle, parent, category;
    bool expected;
  } table[] = {
      {"com.apple.Music", {}, {}, true},
      {"com.apple.iTunes", {}, {}, true},
      {"com.spotify.client", {}, {}, true},
      {"com.spotify.client.helper", {}, {}, false},
      {"com.apple.music", {}, {}, false},
      {"org.example.web", "com.spotify.client", {}, true},
      {{}, "com.apple.Music", {}, true},
      {"org.example.player", {}, "public.app-category.music", true},
      {"org.example.player", {}, "public.app-category.Music", false},
      {"org.example.player", {}, "public.app-category.video", false},
      {{}, {}, {}, false},
  };
  for (const auto& row : table) {
    EXPECT_EQ(VirivPlaybackSource::isMusicApplication(row.bundle, row.parent, row.category), row.expected)
        << row.bundle.value_or("-") << " " << row.parent.value_or("-") << " " << row.category.value_or("-");
  }
}

// Comparing parsed JSON makes key order irrelevant. An absent name leaves the key out altogether;
// it is not written as null.
TEST(VirivPlaybackSourceTest, ReplyOmitsAbsentDisplayName) {
  const auto without = music(10, true).reply();
  EXPECT_EQ(
      without,
      nlohmann::json::parse(
          R"({"pid":10,"bundleIdentifier":"com.apple.Music","isMusicApp":true,"isPlaying":true,"hasTrack":true})"));
  EXPECT_FALSE(without.contains("displayName"));
  EXPECT_EQ(browser(5, false).reply().at("displayName"), "Browser");
}

TEST(VirivPlaybackSourceTest, SelectionValidity) {
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces.
  EXPECT_TRUE((Selection{1, "com.apple.Music"}).isValid());
  EXPECT_FALSE((Selection{0, "com.apple.Music"}).isValid());
  EXPECT_FALSE((Selection{-1, "com.apple.Music"}).isValid());
  EXPECT_FALSE((Selection{1, ""}).isValid());
  // Identifiers of 1 to 512 bytes without a zero byte are valid, the same limits the command tests
  // set for theirs.
  EXPECT_FALSE((Selection{1, std::string(513, 'a')}).isValid());
  EXPECT_FALSE((Selection{1, std::string("a\0b", 3)}).isValid());
  EXPECT_EQ(music(10, true).selection(), (Selection{10, "com.apple.Music"}));
}

}  // namespace
