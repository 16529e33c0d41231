/*
 * Turns track lines into the JSON object a status bar reads, using one template for the text and
 * one for the tooltip. The tests build a line, render it and compare the object's fields, or its
 * exact bytes once. Values are escaped as markup, while class, alt and percentage come from the
 * line itself, not from the templates.
 */
#include <gtest/gtest.h>

#include "tools/nowplaying/StatusBarFormat.h"

using namespace oxmere::nowplaying_host;

namespace {

using json = nlohmann::json;

// Both templates must parse: EXPECT_TRUE does not stop the function, and the return dereferences
// both results.
StatusBarFormat bar(const char* text = StatusBarFormat::defaultText,
                    const char* tooltip = StatusBarFormat::defaultTooltip) {
  std::string error;
  auto t = ReadableFormat::parse(text, error);
  auto tip = ReadableFormat::parse(tooltip, error);
  EXPECT_TRUE(t && tip) << error;
  return StatusBarFormat(*t, *tip);
}

// Elapsed 50 of 200 seconds gives the 25 percent expected below. The nested braces of "sources"
// make an array holding one object, whose pid matches the line's so that its identifier becomes
// alt.
json watchLine(const std::string& title, const std::string& artist, bool playing) {
  return {{"kMRMediaRemoteNowPlayingInfoTitle", title},
          {"kMRMediaRemoteNowPlayingInfoArtist", artist},
          {"kMRMediaRemoteNowPlayingInfoAlbum", "Live"},
          {"kMRMediaRemoteNowPlayingInfoDuration", 200.0},
          {"kMRMediaRemoteNowPlayingInfoElapsedTime", 50.0},
          {"isPlaying", playing},
          {"pid", 42},
          {"sources", {{{"pid", 42}, {"bundleIdentifier", "org.videolan.vlc"}, {"displayName", "VLC"}}}}};
}

// The exact bytes a bar reads: key order, escaping, and UTF-8 passed through as is.
TEST(StatusBarFormat, WritesTheObjectBarsRead) {
  auto object = bar().render(watchLine("Tom & Jerry <3", "Café Tacvba — 東京", true));
  ASSERT_TRUE(object);
  // Comparing the dump pins the key order as well. A plain nlohmann::json sorts its keys and would
  // put "alt" first, so the rendered object has to keep insertion order.
  EXPECT_EQ(object->dump(), R"({"text":"Café Tacvba — 東京 - Tom &amp; Jerry &lt;3",)"
                            R"("tooltip":"Café Tacvba — 東京 - Tom &amp; Jerry &lt;3 - Live",)"
                            R"("class":"playing","alt":"org.videolan.vlc","percentage":25})");
}

// Every markup character in a value is escaped; the template's own markup stays.
TEST(StatusBarFormat, EscapesValuesButNotTheTemplate) {
  // An ampersand is escaped even where the value already looks escaped: "&amp;" becomes
  // "&amp;amp;", so the bar shows the title as the player sent it.
  struct Case {
    const char* title;
    const char* text;
  } cases[] = {{"a&b", "<b>a&amp;b</b>"},
               {"<i>x</i>", "<b>&lt;i&gt;x&lt;/i&gt;</b>"},
               {R"(say "hi" 'there')", "<b>say &quot;hi&quot; &#39;there&#39;</b>"},
               {"&amp;", "<b>&amp;amp;</b>"},
               {"ünïcödé ✓", "<b>ünïcödé ✓</b>"},
               {"two\nlines", "<b>two lines</b>"}};
  auto format = bar("<b>{title}</b>", "{title}");
  for (const auto& c : cases) {
    auto object = format.render(watchLine(c.title, "A", true));
    ASSERT_TRUE(object) << c.title;
    EXPECT_EQ((*object)["text"], c.text) << c.title;
  }
}

TEST(StatusBarFormat, ClassAltAndPercentageFollowTheLine) {
  struct Case {
    const char* name;
    json line;
    const char* klass;
    const char* alt;
    int percentage;
  };
  json paused = watchLine("T", "A", false);
  // With no pid and no sources, alt falls back to displayID. 29.6 of 30 seconds is 98.67 percent,
  // which rounds to 99; truncating would give 98.
  json oneShot = {{"kMRMediaRemoteNowPlayingInfoTitle", "T"},
                  {"isPlaying", true},
                  {"displayID", "mpv"},
                  {"kMRMediaRemoteNowPlayingInfoDuration", 30.0},
                  {"kMRMediaRemoteNowPlayingInfoElapsedTime", 29.6}};
  json past = watchLine("T", "A", true);
  // 250 of 200 seconds would be 125 percent; the result is capped at 100.
  past["kMRMediaRemoteNowPlayingInfoElapsedTime"] = 250.0;
  json noDuration = watchLine("T", "A", true);
  noDuration.erase("kMRMediaRemoteNowPlayingInfoDuration");
  json zeroDuration = watchLine("T", "A", true);
  // A zero duration must give 0 percent, like a missing one, instead of being used as a divisor.
  zeroDuration["kMRMediaRemoteNowPlayingInfoDuration"] = 0;
  const Case cases[] = {
      {"playing", watchLine("T", "A", true), "playing", "org.videolan.vlc", 25},
      {"paused", paused, "paused", "org.videolan.vlc", 25},
      {"one-shot line", oneShot, "playing", "mpv", 99},
      {"elapsed past the end", past, "playing", "org.videolan.vlc", 100},
      {"no duration", noDuration, "playing", "org.videolan.vlc", 0},
      {"zero duration", zeroDuration, "playing", "org.videolan.vlc", 0},
      {"nothing shown", json{{"isPlaying", false}, {"sources", json::array()}}, "stopped", "", 0},
  };
  for (const auto& c : cases) {
    auto object = bar().render(c.line);
    ASSERT_TRUE(object) << c.name;
    EXPECT_EQ((*object)["class"], c.klass) << c.name;
    EXPECT_EQ((*object)["alt"], c.alt) << c.name;
    EXPECT_EQ((*object)["percentage"], c.percentage) << c.name;
  }
}

// With nothing playing the text is empty, so a bar hides the module.
TEST(StatusBarFormat, NothingPlayingHidesTheTextAndOtherLinesGiveNothing) {
  auto object = bar().render(json{{"isPlaying", false}});
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["text"], "");
  // The tooltip still explains the state although the text is empty.
  EXPECT_EQ((*object)["tooltip"], "nothing playing");
  // None of these carries isPlaying. They yield no object at all, unlike the stopped line above,
  // which yields one with empty text.
  for (const char* other : {R"({"sent":true})", R"({"queueRequest":"x"})", R"({"error":"json"})", "null"}) {
    EXPECT_FALSE(bar().render(json::parse(other))) << other;
  }
}

}  // namespace
