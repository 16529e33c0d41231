#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/nowplaying/ReadableFormat.h"

namespace oxmere::nowplaying_host {

// The status-bar form of the host's now-playing lines: one JSON object per line with
// the keys custom bar modules read (waybar's "return-type": "json"):
//
//   text        the text template filled in; empty when nothing plays (bars then hide
//               the module)
//   tooltip     the tooltip template filled in; "nothing playing" when nothing plays
//   class       "playing", "paused" (a track that is not playing) or "stopped" (no track)
//   alt         the shown player's bundle identifier ("mpv"), empty when none: the key
//               for per-player icons
//   percentage  elapsed time as a whole percentage of the track's duration, 0 when
//               either is unknown
//
// Bars read text and tooltip as Pango markup, and players choose their titles freely
// ("Tom & Jerry", "<3"): every field value is escaped as markup. The templates' own
// text is not, so a template may carry markup of its own ("<b>{title}</b>").
class StatusBarFormat {
 public:
  static constexpr const char* defaultText = "{artist} - {title}";
  static constexpr const char* defaultTooltip = "{artist} - {title} - {album}";

  StatusBarFormat(ReadableFormat text, ReadableFormat tooltip)
      : text_(std::move(text)), tooltip_(std::move(tooltip)) {}

  // The object for a now-playing line; nothing for other lines.
  std::optional<nlohmann::ordered_json> render(const nlohmann::json& line) const;

  // `text` with &, <, >, ' and " written as markup entities.
  static std::string escapeMarkup(const std::string& text);

 private:
  ReadableFormat text_;
  ReadableFormat tooltip_;
};

}  // namespace oxmere::nowplaying_host
