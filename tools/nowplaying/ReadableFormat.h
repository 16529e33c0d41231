#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace oxmere::nowplaying_host {

// The readable form of the host's JSON lines, for terminals and status bars:
// a template such as "{artist} — {title}" filled from one line.
//
// Fields: title, artist, album, duration and elapsed (m:ss), state ("playing",
// "paused"), player (the player's display name; watch lines only), bundle
// (its bundle identifier), pid. "{{" and "}}" stand for braces. Control
// characters in values become spaces, so one line stays one line and a player
// cannot send escape sequences to the terminal.
class ReadableFormat {
 public:
  // Nothing, with `error` set, for an unknown field or an unmatched brace.
  static std::optional<ReadableFormat> parse(const std::string& text, std::string& error);

  static constexpr const char* nothingPlaying = "nothing playing";

  // The filled template for a now-playing line (one-shot or watched), or
  // `nothingPlaying` when it has no track; nothing for other lines (command
  // answers, queue objects, errors). `escape`, when given, is applied to each
  // field's value (not to the template's own text).
  std::optional<std::string> render(const nlohmann::json& line,
                                    std::string (*escape)(const std::string&) = nullptr) const;

  // Whether the line is a now-playing line with a track.
  static bool hasTrack(const nlohmann::json& line);
  // The value of one field for a now-playing line, as the template would show it.
  static std::string value(const nlohmann::json& line, const std::string& field);

  static const std::vector<std::string>& fields();

 private:
  struct Part {
    bool field;
    std::string text;  // literal text or the field's name
  };
  std::vector<Part> parts_;
};

}  // namespace oxmere::nowplaying_host
