/*
 * Turns the watch's JSON lines into text by a template such as "{artist} - {title}". parse splits
 * the template once into literal and field parts and rejects unknown names, so render only walks
 * the parts and looks each field up in the line. Missing values become empty text, and control
 * characters become spaces on the way out, which keeps a filled template on one line.
 */
#include "tools/nowplaying/ReadableFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "nowplaying/framework/MediaRemoteNames.h"

namespace oxmere::nowplaying_host {
using namespace oxmere::nowplaying;
}  // namespace oxmere::nowplaying_host

namespace oxmere::nowplaying_host {

namespace {

using json = nlohmann::json;

std::string text(const json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Minutes are not split into hours: 125.9 becomes 2:05 and 3725 becomes 62:05. Negative,
// non-finite or missing times give empty text; the cap at 1e9 keeps the conversion to an integer
// in range.
std::string clock(const json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number()) return {};
  double seconds = it->get<double>();
  if (!std::isfinite(seconds) || seconds < 0) return {};
  auto whole = static_cast<long long>(std::floor(std::min(seconds, 1e9)));
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%lld:%02lld", whole / 60, whole % 60);
  return buffer;
}

// Points into line, so the result is valid only while line lives unchanged; null when no listed
// player has the shown pid.
const json* source(const json& line) {
  auto sources = line.find("sources");
  auto pid = line.find("pid");
  if (sources == line.end() || !sources->is_array() || pid == line.end()) return nullptr;
  for (const auto& s : *sources) {
    if (s.is_object() && s.value("pid", json()) == *pid) return &s;
  }
  return nullptr;
}

std::string fieldValue(const json& line, const std::string& field) {
  const bool hasTrack = line.contains(mr::info::title);
  if (field == "title") return text(line, mr::info::title);
  if (field == "artist") return text(line, mr::info::artist);
  if (field == "album") return text(line, mr::info::album);
  if (field == "duration") return clock(line, mr::info::duration);
  if (field == "elapsed") return clock(line, mr::info::elapsedTime);
  // Without a track the state is empty, not paused.
  if (field == "state") return !hasTrack ? "" : line.value("isPlaying", false) ? "playing" : "paused";
  if (field == "pid") {
    auto pid = line.find("pid");
    return pid != line.end() && pid->is_number_integer() ? std::to_string(pid->get<long long>()) : "";
  }
  const json* s = source(line);
  // One-shot lines carry no player list, only the shown player's identifier.
  if (field == "bundle") return s ? text(*s, "bundleIdentifier") : text(line, "displayID");
  if (field == "player" && s) return text(*s, "displayName");
  return {};
}

// Bytes from 0x80 up pass through, so UTF-8 text stays whole.
void appendClean(std::string& out, const std::string& s) {
  for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
}

}  // namespace

const std::vector<std::string>& ReadableFormat::fields() {
  static const std::vector<std::string> list = {"title", "artist", "album",  "duration", "elapsed",
                                                "state", "player", "bundle", "pid"};
  return list;
}

std::optional<ReadableFormat> ReadableFormat::parse(const std::string& text, std::string& error) {
  ReadableFormat format;
  std::string literal;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A doubled brace is a literal one and must be tested before the field case: "{{title}}" gives
    // the text {title}, not a value.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      literal += c;
      ++i;
    } else if (c == '{') {
      auto end = text.find('}', i);
      if (end == std::string::npos) {
        error = "unmatched \"{\"";
        return std::nullopt;
      }
      std::string name = text.substr(i + 1, end - i - 1);
      // "{}" is refused here too, as an empty name is not in the list.
      if (std::find(fields().begin(), fields().end(), name) == fields().end()) {
        error = "unknown field \"" + name + "\"";
        return std::nullopt;
      }
      if (!literal.empty()) format.parts_.push_back({false, literal});
      literal.clear();
      format.parts_.push_back({true, name});
      // Stops on the closing brace; the loop's ++i steps past it.
      i = end;
    } else if (c == '}') {
      error = "unmatched \"}\"";
      return std::nullopt;
    } else {
      literal += c;
    }
  }
  if (!literal.empty()) format.parts_.push_back({false, literal});
  return format;
}

bool ReadableFormat::hasTrack(const json& line) {
  return line.is_object() && line.contains("isPlaying") && line.contains(mr::info::title);
}

std::string ReadableFormat::value(const json& line, const std::string& field) {
  return fieldValue(line, field);
}

// Three results: nothing for a line that is not about playback, the fixed nothingPlaying text
// without a track, otherwise the filled template.
std::optional<std::string> ReadableFormat::render(const json& line,
                                                  std::string (*escape)(const std::string&)) const {
  // Now-playing lines, one-shot or watched, are the ones that say whether anything plays.
  if (!line.is_object() || !line.contains("isPlaying")) return std::nullopt;
  // A template filled with nothing reads as noise on a status bar.
  if (!line.contains(mr::info::title)) return std::string(nothingPlaying);
  std::string out;
  for (const auto& part : parts_) {
    if (part.field) {
      const std::string v = fieldValue(line, part.text);
      // escape sees field values only, not the template's own text, and runs before the cleaning,
      // so control characters it adds become spaces as well.
      appendClean(out, escape ? escape(v) : v);
    } else {
      appendClean(out, part.text);
    }
  }
  return out;
}

}  // namespace oxmere::nowplaying_host
