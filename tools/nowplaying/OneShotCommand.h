#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace oxmere::nowplaying_host {

// One transport command from the command line (`nowplaying next`), carried out
// through watch mode's own command lines: the host starts a watch, reads what it
// shows, and quotes that player and playback revision in a `play` line, so the
// command meets every check a command line from the application meets (the
// player and track still current, a fresh read agreeing, the player accepting it).
// With a player name the host first chooses that player with a `source` line; so it
// does when nothing is shown but a player has a track (a paused video player, which
// automatic choice leaves out), as a bar that showed it still does.
//
// This class is the host's side of that exchange, without the process: it is
// handed the watch's output lines one by one and answers what to write next or
// how the command ended. Nothing from the command line is ever copied into a
// command line unchecked: positions are written as numbers, players are quoted
// by the pid and bundle identifier the watch itself published.
class OneShotCommand {
 public:
  enum class Action { toggle, play, pause, next, previous, seek };

  // How the exchange ended.
  enum class Outcome {
    sent,            // the player accepted the command
    alreadyThere,    // play while playing, pause while paused: nothing to send
    refused,         // the checks or the player refused it; nothing took effect
    nothingPlaying,  // no track to command
    noSuchPlayer,    // --player named no player with a track
    failed,          // the watch reported an error (see detail)
  };
  struct Finished {
    Outcome outcome;
    std::string detail;  // the watch's error text, the player's name
  };
  struct Wait {};                                          // read the next line
  using Step = std::variant<Wait, std::string, Finished>;  // std::string: a line to write, with its "\n"

  // Parses the command's words ("next", "seek 42", "seek +10", "seek -5"): nothing,
  // with `error` set, for an unknown command, a missing or extra argument, or a
  // position that is not a finite number.
  static std::optional<OneShotCommand> parse(const std::vector<std::string>& words, std::string& error);
  static const std::vector<std::string>& commandNames();

  // Aims the command at the player whose bundle identifier (or its last dotted part:
  // "vlc" for "org.videolan.vlc") or display name is `name`, ignoring case.
  void aimAt(std::string name) { player_ = std::move(name); }

  // The next step after one line of the watch's output.
  Step take(const nlohmann::json& line);

  Action action() const { return action_; }

 private:
  enum class Stage { first, choosing, sending, done };

  Step act(const nlohmann::json& line);
  Step choose(const nlohmann::json& source);
  std::optional<nlohmann::json> matchingSource(const nlohmann::json& line) const;
  std::optional<nlohmann::json> pausedSource(const nlohmann::json& line) const;

  Action action_ = Action::toggle;
  double seconds_ = 0;
  bool relative_ = false;
  std::optional<std::string> player_;
  Stage stage_ = Stage::first;
  long long chosenPid_ = 0;
};

}  // namespace oxmere::nowplaying_host
