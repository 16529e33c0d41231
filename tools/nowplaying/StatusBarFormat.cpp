/*
 * Turns one now-playing line into the ordered JSON object a status bar reads. The text template
 * decides first whether the line counts at all; hasTrack then chooses between filled fields and
 * the stopped form. Both templates get escapeMarkup as a callback, and nothing is kept between
 * calls.
 */
#include "tools/nowplaying/StatusBarFormat.h"

#include <algorithm>
#include <cmath>

#include "nowplaying/framework/MediaRemoteNames.h"

namespace oxmere::nowplaying_host {
using namespace oxmere::nowplaying;
}  // namespace oxmere::nowplaying_host

namespace oxmere::nowplaying_host {

namespace {

using json = nlohmann::json;

// NaN stands for a missing or non-numeric key, so percentage can turn both cases away with its
// isfinite test.
double number(const json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_number() ? it->get<double>() : std::nan("");
}

int percentage(const json& line) {
  const double elapsed = number(line, mr::info::elapsedTime);
  const double duration = number(line, mr::info::duration);
  // A zero duration must not reach the division. 45 of 180 seconds gives 25; elapsed time past the
  // end is capped at 100.
  if (!std::isfinite(elapsed) || !std::isfinite(duration) || duration <= 0 || elapsed < 0) return 0;
  return static_cast<int>(std::lround(std::min(1.0, elapsed / duration) * 100));
}

}  // namespace

std::string StatusBarFormat::escapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the source text: the ampersand of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<nlohmann::ordered_json> StatusBarFormat::render(const json& line) const {
  auto text = text_.render(line, &escapeMarkup);
  if (!text) return std::nullopt;
  const bool track = ReadableFormat::hasTrack(line);
  nlohmann::ordered_json out;
  out["text"] = track ? *text : "";
  out["tooltip"] = track ? tooltip_.render(line, &escapeMarkup).value_or("") : ReadableFormat::nothingPlaying;
  out["class"] = !track ? "stopped" : line.value("isPlaying", false) ? "playing" : "paused";
  out["alt"] = track ? ReadableFormat::value(line, "bundle") : "";
  out["percentage"] = track ? percentage(line) : 0;
  return out;
}

}  // namespace oxmere::nowplaying_host
