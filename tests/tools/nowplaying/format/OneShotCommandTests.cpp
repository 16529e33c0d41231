/*
 * Plays the host's part for OneShotCommand: each test parses words, feeds in JSON lines as watch
 * mode prints them and checks what take() gives back, which is a line to write, Wait or Finished
 * with an outcome. The command remembers how far the exchange has come, so the order of the lines
 * is the scenario. A line showing a player yields the "play" line, and the "sent" answer ends the
 * exchange. When another player is wanted, a "source" line goes out first and the "play" line
 * waits until that choice is shown.
 */
#include <gtest/gtest.h>

#include "tools/nowplaying/OneShotCommand.h"

using namespace oxmere::nowplaying_host;

namespace {

using json = nlohmann::json;
using Outcome = OneShotCommand::Outcome;

constexpr char kRevision[] = "0F4C7E2A-3B1D-4E5F-8A9B-0C1D2E3F4A5B";

// Returns a value, so it cannot use ASSERT. A failed parse is recorded and "toggle" takes its
// place, which lets the test run on without reading an empty optional.
OneShotCommand command(std::vector<std::string> words) {
  std::string error;
  auto parsed = OneShotCommand::parse(words, error);
  EXPECT_TRUE(parsed) << error;
  return parsed.value_or(*OneShotCommand::parse({"toggle"}, error));
}

// Only the top level follows the arguments. The sources are fixed, with 7 paused and 42 playing,
// whatever pid and state are passed. The default elapsed time of 61.5 is the base for relative
// seeks.
json shown(int pid, bool playing, double elapsed = 61.5) {
  return {{"kMRMediaRemoteNowPlayingInfoTitle", "Song"},
          {"kMRMediaRemoteNowPlayingInfoElapsedTime", elapsed},
          {"isPlaying", playing},
          {"pid", pid},
          {"playbackRevision", kRevision},
          {"sourceIsAutomatic", true},
          {"sources",
           {{{"pid", 7},
             {"bundleIdentifier", "org.videolan.VLC"},
             {"displayName", "VLC media player"},
             {"isPlaying", false},
             {"hasTrack", true}},
            {{"pid", 42},
             {"bundleIdentifier", "mpv"},
             {"displayName", "mpv"},
             {"isPlaying", true},
             {"hasTrack", true}}}}};
}

// Any other kind of step gives a text that equals no expected line, so the test fails with a
// readable message instead of an exception.
std::string written(const OneShotCommand::Step& step) {
  auto* line = std::get_if<std::string>(&step);
  return line ? *line : "(no line)";
}

// Empty for a line or Wait, and an empty optional is unequal to every Outcome, so a command that
// has not ended fails the comparison.
std::optional<Outcome> outcome(const OneShotCommand::Step& step) {
  auto* end = std::get_if<OneShotCommand::Finished>(&step);
  return end ? std::optional(end->outcome) : std::nullopt;
}

TEST(OneShotCommand, ParsesCommandsAndRefusesEverythingElse) {
  // A sign makes the position relative. 604800 is the largest position accepted; 604801 is refused
  // in the list below.
  for (auto words : std::vector<std::vector<std::string>>{{"toggle"},
                                                          {"play"},
                                                          {"pause"},
                                                          {"next"},
                                                          {"previous"},
                                                          {"seek", "12.5"},
                                                          {"seek", "+10"},
                                                          {"seek", "-5"},
                                                          {"seek", "0"},
                                                          {"seek", "604800"}}) {
    std::string error;
    EXPECT_TRUE(OneShotCommand::parse(words, error)) << words[0] << " " << (words.size() > 1 ? words[1] : "");
  }
  // A position is copied into a command line only as a number it was read as: text
  // after it (another command) never gets through.
  for (auto words : std::vector<std::vector<std::string>>{{},
                                                          {"stop"},
                                                          {"next", "3"},
                                                          {"seek"},
                                                          {"seek", ""},
                                                          {"seek", "abc"},
                                                          {"seek", "12x"},
                                                          {"seek", "5\nnext"},
                                                          {"seek", "5 next"},
                                                          {"seek", "nan"},
                                                          {"seek", "inf"},
                                                          {"seek", "1e9"},
                                                          {"seek", "604801"},
                                                          {"seek", "+"},
                                                          {"seek", "--5"},
                                                          {"seek", "1", "2"}}) {
    std::string error;
    EXPECT_FALSE(OneShotCommand::parse(words, error)) << (words.empty() ? "(none)" : words.back());
    // A refusal has to come with a message.
    EXPECT_FALSE(error.empty());
  }
}

// What is written for the line shown first, and how the exchange ends on the answer.
TEST(OneShotCommand, QuotesTheShownPlayerAndRevision) {
  // The play line knows only "toggle", so play and pause write it just when the shown state
  // differs from the wanted one. Relative seeks are worked out from the shown time: 61.5 + 10
  // gives 71.500000, and 61.5 - 100 = -38.5 is raised to 0.
  struct Case {
    std::vector<std::string> words;
    bool playing;
    const char* line;  // nothing: no line, the command ends at once as alreadyThere
  } cases[] = {
      {{"toggle"}, true, "toggle"},
      {{"next"}, true, "next"},
      {{"previous"}, false, "previous"},
      {{"pause"}, true, "toggle"},
      {{"play"}, false, "toggle"},
      {{"play"}, true, nullptr},
      {{"pause"}, false, nullptr},
      {{"seek", "12"}, true, "seek 12.000000"},
      {{"seek", "+10"}, true, "seek 71.500000"},
      {{"seek", "-100"}, true, "seek 0.000000"},
  };
  for (const auto& c : cases) {
    auto cmd = command(c.words);
    auto step = cmd.take(shown(42, c.playing));
    if (c.line == nullptr) {
      EXPECT_EQ(outcome(step), Outcome::alreadyThere) << c.words[0];
      continue;
    }
    EXPECT_EQ(written(step), std::string("play 42 ") + kRevision + " " + c.line + "\n") << c.words[0];
    // The same line again must not send the command twice; from here on only the answer counts.
    EXPECT_TRUE(std::holds_alternative<OneShotCommand::Wait>(cmd.take(shown(42, c.playing))));
    EXPECT_EQ(outcome(cmd.take(json{{"sent", true}})), Outcome::sent);
  }
}

TEST(OneShotCommand, EndsCleanlyWithoutATrackOrWhenRefused) {
  auto idle = command({"next"});
  // A line that tells nothing about players is passed over and does not count as "nothing
  // playing".
  EXPECT_TRUE(std::holds_alternative<OneShotCommand::Wait>(idle.take(json{{"queueRequest", "x"}})));
  EXPECT_EQ(outcome(idle.take(json{{"isPlaying", false}, {"sources", json::array()}})),
            Outcome::nothingPlaying);

  // The play line has to quote a revision, so a track shown without one cannot be acted on.
  json noRevision = shown(42, true);
  noRevision.erase("playbackRevision");
  EXPECT_EQ(outcome(command({"toggle"}).take(noRevision)), Outcome::nothingPlaying);

  auto refused = command({"next"});
  // The step is left unchecked here: the call only brings the command to the point where it waits
  // for an answer.
  refused.take(shown(42, true));
  EXPECT_EQ(outcome(refused.take(json{{"sent", false}})), Outcome::refused);

  auto failed = command({"next"});
  auto step = failed.take(json{{"error", "notifications unavailable"}});
  // Has to hold before std::get, which throws when the step is not Finished.
  ASSERT_EQ(outcome(step), Outcome::failed);
  EXPECT_EQ(std::get<OneShotCommand::Finished>(step).detail, "notifications unavailable");
}

// Case is ignored, and a name matches the whole bundle identifier, its last part or the display
// name. "videolan" is only the middle of an identifier and finds nothing.
TEST(OneShotCommand, ANamedPlayerIsChosenFirst) {
  struct Case {
    const char* name;
    const char* written;  // the first line, or nothing when no player matches
  } cases[] = {
      {"vlc", "source 7 b3JnLnZpZGVvbGFuLlZMQw==\n"},  // the last part of its bundle identifier
      {"ORG.VIDEOLAN.VLC", "source 7 b3JnLnZpZGVvbGFuLlZMQw==\n"},
      {"VLC Media Player", "source 7 b3JnLnZpZGVvbGFuLlZMQw==\n"},
      {"mpv", nullptr},  // already shown: straight to the command
      {"videolan", nullptr},
      {"spotify", nullptr},
  };
  for (const auto& c : cases) {
    auto cmd = command({"next"});
    // Set before the first line is taken, because that line already decides between choosing a
    // player and sending the command.
    cmd.aimAt(c.name);
    auto step = cmd.take(shown(42, true));
    if (c.written != nullptr) {
      EXPECT_EQ(written(step), c.written) << c.name;
    } else if (std::string(c.name) == "mpv") {
      EXPECT_EQ(written(step), std::string("play 42 ") + kRevision + " next\n");
    } else {
      EXPECT_EQ(outcome(step), Outcome::noSuchPlayer) << c.name;
    }
  }
}

// Lines of reads already under way still show the earlier player; only the read
// made for the choice counts.
TEST(OneShotCommand, WaitsForTheChosenPlayersLine) {
  auto cmd = command({"pause"});
  cmd.aimAt("vlc");
  ASSERT_EQ(written(cmd.take(shown(42, true))), "source 7 b3JnLnZpZGVvbGFuLlZMQw==\n");
  EXPECT_TRUE(std::holds_alternative<OneShotCommand::Wait>(cmd.take(shown(42, true))));
  // Differs from the first line in pid and revision, so the expected text shows that the command
  // quotes the line made for the choice and nothing remembered from before.
  json chosen = shown(7, true, 3);
  chosen["sourceIsAutomatic"] = false;
  chosen["selectedPID"] = 7;
  chosen["playbackRevision"] = "11111111-2222-3333-4444-555555555555";
  EXPECT_EQ(written(cmd.take(chosen)), "play 7 11111111-2222-3333-4444-555555555555 toggle\n");

  auto lost = command({"next"});
  lost.aimAt("vlc");
  lost.take(shown(42, true));
  // The choice of 7 is in force, yet 42 is shown: the chosen player cannot be reached, and the
  // command must not go to 42 instead.
  json other = shown(42, true);
  other["sourceIsAutomatic"] = false;
  other["selectedPID"] = 7;
  EXPECT_EQ(outcome(lost.take(other)), Outcome::noSuchPlayer);
}

// Automatic choice leaves out a paused player that is no music application; a
// bar that showed it playing still shows it, and `play` must reach it.
TEST(OneShotCommand, APausedPlayerThatIsNotShownIsChosen) {
  // There is no pid and no revision at the top level, only listed players with a track. Without a
  // music application among them the first one, 9, is taken.
  json nothingShown = {
      {"isPlaying", false},
      {"sourceIsAutomatic", true},
      {"sources",
       {{{"pid", 9}, {"bundleIdentifier", "mpv"}, {"isMusicApp", false}, {"hasTrack", true}},
        {{"pid", 12}, {"bundleIdentifier", "vlc"}, {"isMusicApp", false}, {"hasTrack", true}}}}};
  auto cmd = command({"play"});
  ASSERT_EQ(written(cmd.take(nothingShown)), "source 9 bXB2\n");
  // Once chosen, 9 is shown as paused, so play turns into a toggle that quotes this line's
  // revision.
  json chosen = shown(9, false);
  chosen["sourceIsAutomatic"] = false;
  chosen["selectedPID"] = 9;
  EXPECT_EQ(written(cmd.take(chosen)), std::string("play 9 ") + kRevision + " toggle\n");

  // A music application goes before the order of the list: 12 is now chosen although 9 still
  // stands first.
  nothingShown["sources"][1]["isMusicApp"] = true;
  EXPECT_EQ(written(command({"play"}).take(nothingShown)), "source 12 dmxj\n");
}

}  // namespace
