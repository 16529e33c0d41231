// What a player publishes, built into a real D-Bus message from the input, read
// back the way the framework reads it and turned into the framework's objects.
// Input: a byte-coded list of values to append (see append()); the rest of the
// input after a 0xFF byte is used as an artUrl.
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/media/mpris/Mapping.h"
#include "platform/media/mpris/Value.h"

using namespace oxmere;

namespace {

// A forward-only cursor over bytes it does not own. Reading past the end gives zeros, so callers
// need no bounds checks and any input, however short, decodes to something.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool empty() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  std::string text() {
    // A length of 0 to 63, cut short when the input runs out.
    size_t n = byte() % 64;
    std::string s;
    while (n-- && !empty()) {
      char c = static_cast<char>(byte());
      // A NUL becomes 'x' because the callers pass c_str(), which would end the string there.
      s += c ? c : 'x';
    }
    return s;
  }
};

// Both lookups index with `% 8`, the length of this table, so the two must change together.
const char* const kKeys[] = {"xesam:title",   "xesam:artist", "xesam:album", "mpris:length",
                             "mpris:trackid", "mpris:artUrl", "xesam:url",   "other"};

// Appends one value (inside a variant) chosen by the input; depth-limited.
int append(sd_bus_message* m, Input& in, int depth) {
  // From depth 5 on only cases 0 to 5 remain, and those open no container, so recursion ends
  // there. Exhausted input gives op 0 with an empty string, which ends it earlier.
  uint8_t op = depth > 4 ? in.byte() % 6 : in.byte() % 9;
  switch (op) {
    case 0: {
      std::string s = in.text();
      return sd_bus_message_append(m, "v", "s", s.c_str());
    }
    // Runs from -50000000 (byte 0) to 205000000 (byte 255), so negative values occur too; the cast
    // supplies the 64-bit argument that "x" reads.
    case 1: return sd_bus_message_append(m, "v", "x", static_cast<int64_t>(in.byte()) * 1000000 - 50000000);
    case 2: return sd_bus_message_append(m, "v", "b", in.byte() & 1);
    case 3: return sd_bus_message_append(m, "v", "d", static_cast<double>(in.byte()) / 3.0);
    // Widening before the shift keeps it unsigned: byte 255 gives 4278190080, which an int could
    // not hold.
    case 4: return sd_bus_message_append(m, "v", "u", static_cast<uint32_t>(in.byte()) << 24);
    case 5:
      return sd_bus_message_append(m, "v", "o",
                                   in.byte() & 1 ? "/org/mpris/MediaPlayer2/TrackList/NoTrack" : "/0");
    case 6: {  // as
      int r = sd_bus_message_open_container(m, 'v', "as");
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
      // r keeps the first failure, which stops the loop and skips the remaining steps; containers
      // close in the reverse order of opening.
      for (int n = in.byte() % 8; r >= 0 && n > 0; --n) r = sd_bus_message_append(m, "s", in.text().c_str());
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r < 0 ? r : sd_bus_message_close_container(m);
    }
    case 7: {  // nested a{sv}
      int r = sd_bus_message_open_container(m, 'v', "a{sv}");
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
      for (int n = in.byte() % 6; r >= 0 && n > 0; --n) {
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", kKeys[in.byte() % 8]);
        // The value may itself be a dictionary or variant, one level deeper. Keys may repeat
        // within a dictionary.
        if (r >= 0) r = append(m, in, depth + 1);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r < 0 ? r : sd_bus_message_close_container(m);
    }
    default: {  // variant in a variant
      int r = sd_bus_message_open_container(m, 'v', "v");
      if (r >= 0) r = append(m, in, depth + 1);
      return r < 0 ? r : sd_bus_message_close_container(m);
    }
  }
}

sd_bus* bus() {
  // Built on the first call and reused for every later input.
  static sd_bus* b = [] {
    int fds[2];
    sd_bus* created = nullptr;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || sd_bus_new(&created) < 0)
      return created;
    sd_bus_set_fd(created, fds[0], fds[0]);
    sd_bus_start(created);  // never authenticated: only here to make messages
    return created;
  }();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // For bytes 01 02 FF 64, split is 2: the first two bytes build the message and the URL starts at
  // index 3. Without a 0xFF, split equals size and there is no URL.
  size_t split = 0;
  while (split < size && data[split] != 0xFF) ++split;
  Input in{data, split};
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(bus(), &m, "org.example", "/", "org.example", "M") < 0) return 0;
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  // Each round takes at least the key byte, so the loop ends.
  while (r >= 0 && !in.empty()) {
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", kKeys[in.byte() % 8]);
    if (r >= 0) r = append(m, in, 0);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  // A message can be read only once sealed, and the rewind puts the read position back at the
  // start of the body.
  if (r >= 0 && sd_bus_message_seal(m, 1, 0) >= 0 && sd_bus_message_rewind(m, true) >= 0) {
    platform::media::mpris::Value metadata;
    if (platform::media::mpris::readProperties(m, metadata)) {
      auto track = platform::media::mpris::trackFromMetadata(metadata);
      (void)track.contentItemIdentifier();
      std::optional<std::vector<uint8_t>> artwork;
      // Only data: URIs: the fuzzer must not wander the file system.
      if (track.artUrl && track.artUrl->rfind("data:", 0) == 0)
        artwork = platform::media::mpris::loadArtwork(*track.artUrl);
      (void)platform::media::mpris::infoDictionary(track, {1.5, {}, 1.0}, artwork);
    }
  }
  // Reached after a failed append as well, so the message is released on both paths.
  sd_bus_message_unref(m);
  // True only when at least one byte follows the marker. text() stops at 63 characters, so longer
  // URLs reach loadArtwork this way.
  if (split + 1 < size) {
    std::string url(reinterpret_cast<const char*>(data + split + 1), size - split - 1);
    if (url.rfind("data:", 0) == 0) (void)platform::media::mpris::loadArtwork(url);
  }
  return 0;
}
