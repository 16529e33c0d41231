/*
 * Turns a player's D-Bus property values into track data, cover bytes and a now-playing
 * dictionary, and decides which commands can be sent back to that player. A metadata dictionary
 * becomes a Track, whose artUrl can be loaded into bytes; Track, playback position and bytes then
 * meet in the info dictionary. Command handling reads the player's Can* flags afresh from the
 * properties passed in. No state is kept between calls, and missing, mistyped or malformed input
 * gives an empty result or a default instead of an error.
 */
#include "platform/media/mpris/Mapping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Descriptors.h"
#include "platform/foundation/UniqueFd.h"
#include "platform/media/FrameworkObjects.h"

namespace oxmere::platform::media::mpris {

namespace {

// Folds a null pointer, a value of another type and an empty string into one "absent" result, so
// callers test only for nullopt.
std::optional<std::string> nonEmpty(const Value* v) {
  auto s = v ? v->string() : std::nullopt;
  if (s && s->empty()) return std::nullopt;
  return s;
}

// xesam:artist is a list of strings; a single string is accepted too.
std::optional<std::string> joined(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind == Value::Kind::String) return nonEmpty(v);
  if (v->kind != Value::Kind::Array) return std::nullopt;
  std::string all;
  for (const auto& item : v->items) {
    // Entries that are empty or not strings are dropped before the separator is added, so "A", "",
    // "B" gives "A, B" with no stray comma.
    auto s = nonEmpty(&item);
    if (!s) continue;
    if (!all.empty()) all += ", ";
    all += *s;
  }
  return all.empty() ? std::nullopt : std::optional(all);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two characters after the percent sign. In "a%4" the sign is at 1 and 1 + 2
    // reaches the size 3, so the whole text is rejected, not passed on half decoded.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Steps over the two digits; the loop's own increment moves past the percent sign.
    i += 2;
  }
  return out;
}

std::optional<std::vector<uint8_t>> readRegularFile(const std::string& path) {
  // A decoded %00 would end the path early at c_str(), opening a different file from the one
  // named. The leading slash also rejects relative paths and file URLs that name another host.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  // O_NONBLOCK: a FIFO named as a cover must not hang the reader before fstat rejects it.
  const foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Checking the open descriptor, not the path, means the file tested is the one read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kMaximumArtworkBytes) {
    return std::nullopt;
  }
  // One spare byte lets a file that stood at exactly the limit and then grew show up as limit + 1,
  // which the check after the loop rejects.
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = foundation::readSome(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0 || got > kMaximumArtworkBytes) return std::nullopt;  // grew while read
  // A file that shrank after fstat ends the loop early, so the buffer is cut to what was really
  // read.
  bytes.resize(got);
  return bytes;
}

// Expects the caller to have matched "data:" already: skipping 5 characters relies on it, and the
// comma is then at index 5 or later.
std::optional<std::vector<uint8_t>> decodeDataUri(std::string_view uri) {
  auto comma = uri.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = uri.substr(5, comma - 5);
  std::string_view payload = uri.substr(comma + 1);
  const bool base64 = header.size() >= 7 && header.substr(header.size() - 7) == ";base64";
  // Base64 turns 3 bytes into 4 characters, so a 12582912-byte cover needs 16777216, plus 4 of
  // slack. Checking this first avoids decoding a payload that is bound to be too large; the exact
  // limit is applied to the decoded bytes below.
  if (payload.size() > kMaximumArtworkBytes / 3 * 4 + 4 && base64) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes;
  if (base64) {
    bytes = foundation::Base64::decode(payload);
  } else if (auto text = percentDecoded(payload)) {
    bytes = std::vector<uint8_t>(text->begin(), text->end());
  }
  if (!bytes || bytes->empty() || bytes->size() > kMaximumArtworkBytes) return std::nullopt;
  return bytes;
}

// 64-bit FNV-1a. The result depends on the bytes alone, so a URL gives the same digest in every
// run, which std::hash does not promise. Iterating as unsigned char keeps bytes above 127 from
// being sign-extended into the hash.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::optional<std::string> Track::contentItemIdentifier() const {
  if (!trackId) return std::nullopt;
  if (!url) return trackId;
  // 16 hex digits plus the terminating NUL; the zero padding keeps the digest at a fixed width.
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(fnv1a(*url)));
  return *trackId + "#" + digest;
}

Track trackFromMetadata(const Value& metadata) {
  Track t;
  t.trackId = nonEmpty(metadata.find("mpris:trackid"));
  t.title = nonEmpty(metadata.find("xesam:title"));
  t.artist = joined(metadata.find("xesam:artist"));
  t.album = nonEmpty(metadata.find("xesam:album"));
  t.artUrl = nonEmpty(metadata.find("mpris:artUrl"));
  t.url = nonEmpty(metadata.find("xesam:url"));
  if (const Value* length = metadata.find("mpris:length")) {
    auto micros = length->number();
    // MPRIS lengths are in microseconds: 215000000 becomes 215.0 seconds. Zero and negative
    // lengths leave the duration unset, which keeps the field positive as declared.
    if (micros && *micros > 0) t.duration = *micros / 1e6;
  }
  return t;
}

uint32_t playbackStateFrom(const Value* status) {
  auto s = status ? status->string() : std::nullopt;
  if (!s) return 0;
  if (*s == "Playing") return 1;
  if (*s == "Paused") return 2;
  if (*s == "Stopped") return 3;
  return 0;
}

std::optional<std::vector<uint8_t>> loadArtwork(std::string_view url) {
  if (url.substr(0, 5) == "data:") return decodeDataUri(url);
  if (url.substr(0, 7) != "file://") return std::nullopt;  // never fetched from the network
  std::string_view rest = url.substr(7);
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  // The cut comes before decoding so that an escaped %3F or %23 stays part of the file name:
  // "/a%23b.png?v=2" opens "/a#b.png".
  auto query = rest.find_first_of("?#");
  if (query != std::string_view::npos) rest = rest.substr(0, query);
  auto path = percentDecoded(rest);
  if (!path) return std::nullopt;
  return readRegularFile(*path);
}

objc::Ref<objc::NSDictionary> infoDictionary(const Track& track, const Playback& playback,
                                             const std::optional<std::vector<uint8_t>>& artwork) {
  if (track.empty()) return nullptr;
  auto d = objc::make<objc::NSDictionary>();
  if (track.title) d->setObject(objc::string(*track.title), names::kInfoTitle);
  if (track.artist) d->setObject(objc::string(*track.artist), names::kInfoArtist);
  if (track.album) d->setObject(objc::string(*track.album), names::kInfoAlbum);
  if (track.duration) d->setObject(objc::number(*track.duration), names::kInfoDuration);
  // NaN, infinite and negative positions become 0, and the next line caps the rest at a known
  // duration: 200 s into a 180 s track is reported as 180.
  double elapsed = std::isfinite(playback.elapsed) && playback.elapsed > 0 ? playback.elapsed : 0.0;
  if (track.duration && elapsed > *track.duration) elapsed = *track.duration;
  d->setObject(objc::number(elapsed), names::kInfoElapsedTime);
  d->setObject(objc::date(playback.timestamp), names::kInfoTimestamp);
  d->setObject(objc::number(std::isfinite(playback.rate) ? playback.rate : 0.0), names::kInfoPlaybackRate);
  if (auto id = track.contentItemIdentifier())
    d->setObject(objc::string(*id), names::kInfoContentItemIdentifier);
  if (artwork) d->setObject(objc::data(*artwork), names::kInfoArtworkData);
  return d;
}

bool usableTrackId(const std::string& id) {
  // The "no track" path is a well-formed object path, so the syntax check below would accept it;
  // it has to be compared by name.
  if (id.empty() || id[0] != '/' || id == "/org/mpris/MediaPlayer2/TrackList/NoTrack") return false;
  return sd_bus_object_path_is_valid(id.c_str()) > 0;
}

std::string busNameIdentity(std::string_view name) {
  constexpr std::string_view prefix = "org.mpris.MediaPlayer2.";
  if (name.substr(0, prefix.size()) != prefix) return "";
  std::string suffix(name.substr(prefix.size()));
  // The last element, when it is "instance" and more, names the instance only.
  constexpr std::string_view instance = ".instance";
  auto dot = suffix.rfind('.');
  // For "vlc.instance7389" the last dot is at 3 and "7389" follows the marker, leaving "vlc". A
  // bare "vlc.instance" is kept whole, as is a suffix that starts with the marker, since cutting
  // there would leave an empty name.
  if (dot != std::string::npos && dot > 0 && suffix.compare(dot, instance.size(), instance) == 0 &&
      dot + instance.size() < suffix.size() &&
      std::all_of(suffix.begin() + static_cast<long>(dot + instance.size()), suffix.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
      })) {
    suffix.resize(dot);
  }
  return suffix;
}

namespace {

// A property that is missing or not a boolean counts as false, so a capability must be stated
// outright to be used.
bool can(const Value& properties, const char* property) {
  const Value* v = properties.find(property);
  return v && v->flag().value_or(false);
}

}  // namespace

bool commandEnabled(const Value& properties, uint32_t state, bool trackList, int32_t command) {
  if (!can(properties, "CanControl")) return false;
  switch (command) {
    case 0: return can(properties, "CanPlay");
    case 1: return can(properties, "CanPause");
    // Asks transportMethod so that the toggle is offered exactly when there is a method to send
    // for it.
    case 2: return transportMethod(properties, state, 2) != nullptr;
    case 4: return can(properties, "CanGoNext");
    case 5: return can(properties, "CanGoPrevious");
    case 24: return can(properties, "CanSeek");
    case 131: return trackList;
    default: return false;
  }
}

// The returned pointer is a string literal, so callers need not free or copy it.
const char* transportMethod(const Value& properties, uint32_t state, int32_t command) {
  if (!can(properties, "CanControl")) return nullptr;
  switch (command) {
    case 0: return can(properties, "CanPlay") ? "Play" : nullptr;
    case 1: return can(properties, "CanPause") ? "Pause" : nullptr;
    case 2:
      if (state == 1) return can(properties, "CanPause") ? "PlayPause" : nullptr;
      if (!can(properties, "CanPlay")) return nullptr;
      // Reached only when not playing and able to play. With CanPlay set and CanPause unset, a
      // paused player (state 2) gets "Play", while the same player in state 1 has already returned
      // null above.
      return can(properties, "CanPause") ? "PlayPause" : "Play";
    case 4: return can(properties, "CanGoNext") ? "Next" : nullptr;
    case 5: return can(properties, "CanGoPrevious") ? "Previous" : nullptr;
    default: return nullptr;
  }
}

std::vector<std::string> upNextTracks(const std::vector<std::string>& tracks, const std::string& current,
                                      size_t first, size_t count) {
  auto at = std::find(tracks.begin(), tracks.end(), current);
  if (at == tracks.end()) return {};
  const size_t start = static_cast<size_t>(at - tracks.begin());
  // Comparing with the remaining length before adding keeps a huge `first` from overflowing; the
  // min() below does the same for `count`.
  if (first >= tracks.size() - start) return {};
  const size_t begin = start + first;
  // With tracks a, b, c, d, current b, first 1 and count 5: start is 1, begin is 2, end is 2 +
  // min(5, 2) = 4, giving c and d. If an id is listed twice, its first position counts.
  const size_t end = begin + std::min(count, tracks.size() - begin);
  return {tracks.begin() + static_cast<long>(begin), tracks.begin() + static_cast<long>(end)};
}

}  // namespace oxmere::platform::media::mpris
