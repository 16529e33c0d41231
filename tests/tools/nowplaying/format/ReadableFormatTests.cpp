/*
 * Parses templates with named fields in braces and checks the text they give for JSON lines about
 * the playing track. Each test goes through parse first, then render, whose result is empty for
 * lines that report something other than playback. Bad templates must be refused at parse, with a
 * message.
 */
#include <gtest/gtest.h>

#include "tools/nowplaying/ReadableFormat.h"

using namespace oxmere::nowplaying_host;

namespace {

using json = nlohmann::json;

// A failed parse is recorded as a test failure, then the empty template stands in so the caller
// can still render. value_or evaluates its argument on success too, so the empty template must
// always parse.
ReadableFormat format(const std::string& text) {
  std::string error;
  auto f = ReadableFormat::parse(text, error);
  EXPECT_TRUE(f) << error;
  return f.value_or(*ReadableFormat::parse("", error));
}

// The line's pid matches the second source, so taking the first one would show "Other".
const json kLine = json::parse(R"({
  "kMRMediaRemoteNowPlayingInfoTitle": "Song", "kMRMediaRemoteNowPlayingInfoArtist": "Alice",
  "kMRMediaRemoteNowPlayingInfoAlbum": "Album", "kMRMediaRemoteNowPlayingInfoDuration": 185.7,
  "kMRMediaRemoteNowPlayingInfoElapsedTime": 61.2, "isPlaying": true, "pid": 42,
  "sources": [{"pid": 7, "displayName": "Other"}, {"pid": 42, "displayName": "mpv Media Player", "bundleIdentifier": "mpv"}]
})");

// 185.7 s is 3 min 5.7 s and shows as 3:05: the fraction is dropped, not rounded. Doubled braces
// give literal ones.
TEST(ReadableFormat, FillsEveryField) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {{"{artist} — {title}", "Alice — Song"},
               {"{album}|{duration}|{elapsed}|{state}", "Album|3:05|1:01|playing"},
               {"{player} ({bundle}, {pid})", "mpv Media Player (mpv, 42)"},
               {"{{title}} {title}", "{title} Song"}};
  for (const auto& c : cases) EXPECT_EQ(format(c.text).render(kLine), c.expected) << c.text;
}

TEST(ReadableFormat, NothingPlayingAndOtherLines) {
  auto f = format("{artist} — {title} [{state}]");
  EXPECT_EQ(f.render(json::parse(R"({"isPlaying":false,"sources":[]})")), "nothing playing");
  EXPECT_EQ(f.render(json::parse(R"({"isPlaying":false})")), "nothing playing");
  // A one-shot line has no player list; its bundle comes from the shown player's identifier.
  const json get = json::parse(
      R"({"isPlaying":true,"displayID":"org.example.Player","pid":7,"kMRMediaRemoteNowPlayingInfoTitle":"T",)"
      R"("kMRMediaRemoteNowPlayingInfoArtist":"A"})");
  EXPECT_EQ(format("{artist} — {title} [{state}] {bundle} {pid}").render(get),
            "A — T [playing] org.example.Player 7");
  EXPECT_FALSE(f.render(json::parse(R"({"queueRequest":"x","queueAvailable":false})")));
  EXPECT_FALSE(f.render(json::parse(R"({"sent":true})")));
  EXPECT_FALSE(f.render(json::parse(R"({"error":"x"})")));
  EXPECT_FALSE(f.render(json()));
}

// A player chooses its title: it must not break the one-line form or reach the terminal.
TEST(ReadableFormat, ControlCharactersBecomeSpaces) {
  json line = kLine;
  // The newline and the escape byte each become one space; the printable "[2J" stays.
  line["kMRMediaRemoteNowPlayingInfoTitle"] = "two\nlines\x1b[2J";
  EXPECT_EQ(format("{title}").render(line), "two lines [2J");
}

TEST(ReadableFormat, RejectsUnknownFieldsAndStrayBraces) {
  for (const char* text : {"{titel}", "{title", "title}", "{}"}) {
    // Fresh for each template, so a message from an earlier one cannot satisfy the check below.
    std::string error;
    EXPECT_FALSE(ReadableFormat::parse(text, error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
