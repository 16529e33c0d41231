/*
 * Runs one player command as a dialogue with the watch: one output line in, one step out. parse
 * makes the command from words, aimAt may name a player, and take is then called with each line
 * until it returns Finished. stage_ records what is awaited: first a now-playing line, then, if
 * choose wrote a `source` line, proof that the choice took hold, and, after act wrote the `play`
 * line, its `sent` answer. choose and act set the stage to done on entry and move it on only when
 * they return a line to write.
 */
#include "tools/nowplaying/OneShotCommand.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "nowplaying/framework/MediaRemoteNames.h"
#include "platform/foundation/Base64.h"

namespace oxmere::nowplaying_host {
using namespace oxmere::nowplaying;
}  // namespace oxmere::nowplaying_host

namespace oxmere::nowplaying_host {

namespace {

using json = nlohmann::json;
using Action = OneShotCommand::Action;
using Outcome = OneShotCommand::Outcome;

// parse and commandNames both read the table of these, so a word added there is accepted and
// listed; a new Action also needs its case in act.
struct Name {
  const char* word;
  Action action;
};
constexpr Name kNames[] = {{"toggle", Action::toggle},     {"play", Action::play},
                           {"pause", Action::pause},       {"next", Action::next},
                           {"previous", Action::previous}, {"seek", Action::seek}};

// The protocol's own limit for a position.
constexpr double kLongestPosition = 604800;

bool isNowPlaying(const json& line) { return line.is_object() && line.contains("isPlaying"); }

// unsigned char keeps bytes above 127 inside the range tolower accepts; a plain char could be
// negative there.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A missing key and a value of another type both give an empty string, so callers test for one
// thing and no type error is thrown.
std::string string(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const std::vector<std::string>& OneShotCommand::commandNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const auto& n : kNames) list.emplace_back(n.word);
    return list;
  }();
  return names;
}

std::optional<OneShotCommand> OneShotCommand::parse(const std::vector<std::string>& words,
                                                    std::string& error) {
  if (words.empty()) {
    error = "no command";
    return std::nullopt;
  }
  const auto* name =
      std::find_if(std::begin(kNames), std::end(kNames), [&](const Name& n) { return words[0] == n.word; });
  if (name == std::end(kNames)) {
    error = "unknown command \"" + words[0] + "\"";
    return std::nullopt;
  }
  OneShotCommand command;
  command.action_ = name->action;
  const size_t wanted = name->action == Action::seek ? 2 : 1;
  if (words.size() != wanted) {
    error = wanted == 2 ? "seek needs SECONDS" : words[0] + " takes no argument";
    return std::nullopt;
  }
  if (name->action == Action::seek) {
    std::string_view text = words[1];
    // A sign makes the seek relative and is taken off here, since from_chars refuses a leading
    // plus: "-5" parses as 5 and is stored as -5, while "42" stays absolute.
    command.relative_ = !text.empty() && (text[0] == '+' || text[0] == '-');
    const bool negative = !text.empty() && text[0] == '-';
    if (command.relative_) text.remove_prefix(1);
    double value = 0;
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A second sign is refused, or "--5" would turn into +5. The end check rejects "10s", isfinite
    // rejects the "inf" and "nan" that from_chars accepts, and the limit holds for offsets too.
    if (text.empty() || text[0] == '+' || text[0] == '-' || status != std::errc() ||
        end != text.data() + text.size() || !std::isfinite(value) || value > kLongestPosition) {
      error = "seek: \"" + words[1] + "\" is not a position in seconds (0 to 604800, or +N / -N)";
      return std::nullopt;
    }
    command.seconds_ = negative ? -value : value;
  }
  return command;
}

std::optional<json> OneShotCommand::matchingSource(const json& line) const {
  auto sources = line.find("sources");
  if (sources == line.end() || !sources->is_array()) return std::nullopt;
  const std::string wanted = lower(*player_);
  auto matches = [&](const json& s) {
    const std::string bundle = lower(string(s, "bundleIdentifier"));
    const auto dot = bundle.rfind('.');
    return s.value("hasTrack", true) &&
           (bundle == wanted || (dot != std::string::npos && bundle.substr(dot + 1) == wanted) ||
            lower(string(s, "displayName")) == wanted);
  };
  // The player already shown, then one that plays, then any.
  std::optional<json> found;
  for (const auto& s : *sources) {
    if (!s.is_object() || !matches(s) || !s.contains("pid")) continue;
    // The shown player ends the search at once, as it needs no `source` line. Otherwise the first
    // match is kept and gives way only to a playing one while it is itself not playing: paused,
    // playing, playing yields the second.
    if (s["pid"] == line.value("pid", json())) return s;
    if (!found || (s.value("isPlaying", false) && !found->value("isPlaying", false))) found = s;
  }
  return found;
}

// The one player with a track, or among several the music applications first, then
// the lowest pid (the order of the list).
std::optional<json> OneShotCommand::pausedSource(const json& line) const {
  auto sources = line.find("sources");
  if (sources == line.end() || !sources->is_array()) return std::nullopt;
  std::optional<json> found;
  for (const auto& s : *sources) {
    if (!s.is_object() || !s.value("hasTrack", true) || !s.contains("pid")) continue;
    if (!found || (s.value("isMusicApp", false) && !found->value("isMusicApp", false))) found = s;
  }
  return found;
}

// Names the player by pid and bundle identifier; without both the exchange ends. Base64 text has
// no spaces, so the identifier cannot split into further words of the line.
OneShotCommand::Step OneShotCommand::choose(const json& source) {
  stage_ = Stage::done;
  const auto pid = source.value("pid", json());
  const std::string bundle = string(source, "bundleIdentifier");
  if (!pid.is_number_integer() || bundle.empty()) {
    return player_ ? Finished{Outcome::noSuchPlayer, *player_} : Finished{Outcome::nothingPlaying, ""};
  }
  stage_ = Stage::choosing;
  chosenPid_ = pid.get<long long>();
  return "source " + std::to_string(chosenPid_) + " " + platform::foundation::Base64::encode(bundle) + "\n";
}

// An error line ends the exchange in whichever stage it comes; lines that do not concern the
// current stage give Wait.
OneShotCommand::Step OneShotCommand::take(const json& line) {
  if (stage_ == Stage::done) return Finished{Outcome::failed, "already finished"};
  if (line.is_object() && line.contains("error")) {
    stage_ = Stage::done;
    return Finished{Outcome::failed, line["error"].is_string() ? line["error"].get<std::string>() : "error"};
  }
  switch (stage_) {
    case Stage::first: {
      if (!isNowPlaying(line)) return Wait{};
      if (!player_) {
        if (line.contains(mr::info::title)) return act(line);
        // Automatic choice shows no paused player that is not a music application
        // (mpv), yet a bar that showed it playing still shows it: resume that one.
        auto source = pausedSource(line);
        return source ? choose(*source) : act(line);
      }
      auto source = matchingSource(line);
      if (!source) {
        stage_ = Stage::done;
        return Finished{Outcome::noSuchPlayer, *player_};
      }
      if ((*source)["pid"] == line.value("pid", json())) return act(line);
      return choose(*source);
    }
    case Stage::choosing:
      if (line.is_object() && line.contains("sent")) {  // the choice itself did not parse
        stage_ = Stage::done;
        return Finished{Outcome::refused, ""};
      }
      // Reads that were under way when the choice arrived still show the earlier player.
      if (!isNowPlaying(line) || line.value("sourceIsAutomatic", true) ||
          line.value("selectedPID", json()) != json(chosenPid_)) {
        // Waiting ends when the choice is no longer automatic and selectedPID is the chosen one; a
        // missing sourceIsAutomatic counts as still automatic.
        return Wait{};
      }
      // The choice took hold, yet this player is not the one shown: a command built from this line
      // would name another.
      if (line.value("pid", json()) != json(chosenPid_)) {
        stage_ = Stage::done;
        return player_ ? Finished{Outcome::noSuchPlayer, *player_} : Finished{Outcome::nothingPlaying, ""};
      }
      return act(line);
    case Stage::sending:
      if (!line.is_object() || !line.contains("sent")) return Wait{};
      stage_ = Stage::done;
      return Finished{line["sent"] == true ? Outcome::sent : Outcome::refused, ""};
    case Stage::done: break;
  }
  return Finished{Outcome::failed, "already finished"};
}

OneShotCommand::Step OneShotCommand::act(const json& line) {
  stage_ = Stage::done;
  const auto pid = line.value("pid", json());
  const std::string revision = string(line, "playbackRevision");
  if (!line.contains(mr::info::title) || !pid.is_number_integer() || revision.empty()) {
    return Finished{Outcome::nothingPlaying, ""};
  }
  const bool playing = line.value("isPlaying", false);
  std::string what;
  switch (action_) {
    case Action::play:
    case Action::pause:
      // True for play while playing and for pause while paused. In the other two cases a toggle
      // gives the wanted state.
      if (playing == (action_ == Action::play)) return Finished{Outcome::alreadyThere, ""};
      what = "toggle";
      break;
    case Action::toggle: what = "toggle"; break;
    case Action::next: what = "next"; break;
    case Action::previous: what = "previous"; break;
    case Action::seek: {
      double position = seconds_;
      // Offsets stop at the ends of the range: 30 seconds elapsed with -45 gives 0, not -15.
      // Without a known elapsed time there is nothing to add to, so the seek is refused.
      if (relative_) {
        auto elapsed = line.find(mr::info::elapsedTime);
        if (elapsed == line.end() || !elapsed->is_number()) return Finished{Outcome::refused, ""};
        position = std::clamp(elapsed->get<double>() + seconds_, 0.0, kLongestPosition);
      }
      char number[64];
      // Fixed notation, never an exponent: 42 is written as 42.000000.
      std::snprintf(number, sizeof number, "%.6f", position);
      what = std::string("seek ") + number;
      break;
    }
  }
  // The returns above leave the stage at done; only a line to write opens the wait for `sent`.
  stage_ = Stage::sending;
  return "play " + std::to_string(pid.get<long long>()) + " " + revision + " " + what + "\n";
}

}  // namespace oxmere::nowplaying_host
