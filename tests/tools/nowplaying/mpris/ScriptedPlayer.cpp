// scripted-player NAME [COMMAND...]: an MPRIS player on the session bus whose
// state a test sets line by line, and which reports every call made to it.
// It owns org.mpris.MediaPlayer2.NAME, applies each COMMAND argument, then
// prints "ready" and takes more commands from standard input:
//   set PROPERTY b|s|d|x VALUE   a Player property, announced with PropertiesChanged
//   tracks N                     a track list /track/0 ... "Track 0" ...; the first is current
//   current I                    entry I becomes the current track (Metadata announced)
//   remove I                     entry I leaves the list, silently
//   seeked MICROSECONDS          the position moves, announced with Seeked
//   position MICROSECONDS|none   the position moves silently; none: Position is not answered
//   entry DESKTOP-ENTRY          the root interface's DesktopEntry
//   remove-after-read I          entry I leaves the list, silently, once the next
//                                GetTracksMetadata has been answered (a list that
//                                changes between two reads)
//   vanish-on-command            quits, leaving it unanswered, at the next method call
//                                on the Player interface (a player closed mid-command)
// Every method call on the Player or TrackList interface is printed as
// "call MEMBER [ARGUMENT]". Like a real player, it refuses what its Can...
// properties rule out (PlayPause without CanPause, anything without CanControl).
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kPath[] = "/org/mpris/MediaPlayer2";
constexpr char kPlayer[] = "org.mpris.MediaPlayer2.Player";
constexpr char kTrackList[] = "org.mpris.MediaPlayer2.TrackList";
constexpr char kRoot[] = "org.mpris.MediaPlayer2";

// Holds one value in several forms at once; type alone decides which member appendValue sends.
// After "set Rate d 1.5" text is "1.5", real is 1.5 and integer is 1, but only real goes out.
struct Property {
  char type = 's';
  std::string text;
  bool flag = false;
  double real = 0;
  int64_t integer = 0;
};

struct Track {
  std::string id, title;
};

// The bus callbacks and the command reader share the state below without a lock, because both run
// in the single loop of main.
sd_bus* bus = nullptr;
std::map<std::string, Property> properties;
std::vector<Track> tracks;
// An index, not an id: with current 1 of three tracks, "remove 0" makes /track/2 the current one.
// It may also lie past the end, so read the track through currentTrack, which then gives null.
size_t current = 0;
// Separate from an empty list: after "tracks 0" the TrackList interface answers with no entries,
// while before any tracks command it refuses.
bool hasTrackList = false;
bool answersPosition = true;
int64_t position = 0;
std::string desktopEntry;
// Index armed by remove-after-read, or -1 when nothing is due.
long removeAfterRead = -1;
bool vanishOnCommand = false;

// A property that is absent, or was set with a type other than b, counts as false. Looking it up
// with find keeps the query from adding an entry to the map.
bool can(const char* name) {
  auto it = properties.find(name);
  return it != properties.end() && it->second.type == 'b' && it->second.flag;
}

// The type given to open_container must match the value appended inside, so both follow p.type.
void appendValue(sd_bus_message* m, const Property& p) {
  const char type[2] = {p.type, 0};
  sd_bus_message_open_container(m, 'v', type);
  switch (p.type) {
    case 'b': sd_bus_message_append(m, "b", static_cast<int>(p.flag)); break;
    case 'd': sd_bus_message_append(m, "d", p.real); break;
    case 'x': sd_bus_message_append(m, "x", p.integer); break;
    default: sd_bus_message_append(m, "s", p.text.c_str()); break;
  }
  sd_bus_message_close_container(m);
}

// Appends one a{sv} dictionary, used both for the Metadata property and for each entry of
// GetTracksMetadata. A null track gives an empty dictionary, which still keeps the message well
// formed.
void appendMetadata(sd_bus_message* m, const Track* t) {
  sd_bus_message_open_container(m, 'a', "{sv}");
  if (t) {
    sd_bus_message_append(m, "{sv}", "mpris:trackid", "o", t->id.c_str());
    sd_bus_message_append(m, "{sv}", "xesam:title", "s", t->title.c_str());
    // The length is in microseconds, so 60'000'000 is one minute. The explicit int64_t matters
    // because "x" makes sd-bus take a 64-bit variable argument, and a plain literal would be
    // passed as an int.
    sd_bus_message_append(m, "{sv}", "mpris:length", "x", int64_t{60'000'000});
  }
  sd_bus_message_close_container(m);
}

const Track* currentTrack() { return current < tracks.size() ? &tracks[current] : nullptr; }

// Appends the value as a variant. Metadata and Position are computed from the current state; other
// names come from the map, where operator[] would insert an empty string for an unknown one, so
// callers must pass a name that exists.
void appendPlayerProperty(sd_bus_message* m, const std::string& name) {
  if (name == "Metadata") {
    sd_bus_message_open_container(m, 'v', "a{sv}");
    appendMetadata(m, currentTrack());
    sd_bus_message_close_container(m);
  } else if (name == "Position") {
    sd_bus_message_append(m, "v", "x", position);
  } else {
    appendValue(m, properties[name]);
  }
}

// Answers GetAll. With the properties set at startup it lists ten entries: eight from the map plus
// Metadata and Position. After "position none" it lists nine.
void appendAllPlayer(sd_bus_message* m) {
  sd_bus_message_open_container(m, 'a', "{sv}");
  std::vector<std::string> names = {"Metadata"};
  if (answersPosition) names.push_back("Position");
  for (const auto& [name, p] : properties) names.push_back(name);
  for (const auto& name : names) {
    sd_bus_message_open_container(m, 'e', "sv");
    sd_bus_message_append(m, "s", name.c_str());
    appendPlayerProperty(m, name);
    sd_bus_message_close_container(m);
  }
  sd_bus_message_close_container(m);
}

// Builds the signal body sa{sv}as: the interface, one changed property with its new value, and the
// invalidated names. The value is read from the state here, so store it before calling.
void announce(const std::string& name) {
  sd_bus_message* m = nullptr;
  sd_bus_message_new_signal(bus, &m, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
  sd_bus_message_append(m, "s", kPlayer);
  sd_bus_message_open_container(m, 'a', "{sv}");
  sd_bus_message_open_container(m, 'e', "sv");
  sd_bus_message_append(m, "s", name.c_str());
  appendPlayerProperty(m, name);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  // The count 0 makes the list of invalidated names empty; the signature requires the array even
  // so.
  sd_bus_message_append(m, "as", 0);
  sd_bus_send(bus, m, nullptr);
  sd_bus_message_unref(m);
}

void setStatus(const char* status) {
  properties["PlaybackStatus"] = Property{'s', status};
  announce("PlaybackStatus");
}

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads it at once
}

// Runs fill to append the body before sending; without fill the reply is empty. fill is called
// before this returns, so lambdas may capture the caller's locals by reference. The result 1 tells
// sd-bus that the call has been handled, and handlers pass it on.
int reply(sd_bus_message* call, const std::function<void(sd_bus_message*)>& fill = nullptr) {
  sd_bus_message* r = nullptr;
  sd_bus_message_new_method_return(call, &r);
  if (fill) fill(r);
  sd_bus_send(nullptr, r, nullptr);
  sd_bus_message_unref(r);
  return 1;
}

// Sends an error reply and still returns 1: the call counts as handled, so sd-bus does not add an
// answer of its own.
int refuse(sd_bus_message* call, const char* why) {
  sd_bus_error error = SD_BUS_ERROR_MAKE_CONST("org.freedesktop.DBus.Error.NotSupported", why);
  sd_bus_reply_method_error(call, &error);
  return 1;
}

// Both forms of request begin with the interface name, so it is read before the member is looked
// at. GetAll on an interface other than the player and the root gets an empty dictionary rather
// than an error. These reads are not printed as calls.
int onProperties(sd_bus_message* call, const char* member) {
  const char* interface = "";
  sd_bus_message_read(call, "s", &interface);
  if (!std::strcmp(member, "GetAll")) {
    return reply(call, [&](sd_bus_message* r) {
      if (!std::strcmp(interface, kPlayer)) {
        appendAllPlayer(r);
      } else if (!std::strcmp(interface, kRoot)) {
        sd_bus_message_open_container(r, 'a', "{sv}");
        sd_bus_message_append(r, "{sv}", "Identity", "s", "Scripted");
        if (!desktopEntry.empty())
          sd_bus_message_append(r, "{sv}", "DesktopEntry", "s", desktopEntry.c_str());
        sd_bus_message_close_container(r);
      } else {
        sd_bus_message_append(r, "a{sv}", 0);
      }
    });
  }
  const char* name = "";
  sd_bus_message_read(call, "s", &name);
  // The count test is what keeps appendPlayerProperty from inserting an unknown name. Metadata
  // exists even without a track, while Position is refused after "position none".
  if (!std::strcmp(interface, kPlayer) && (!std::strcmp(name, "Metadata") || properties.count(name) ||
                                           (!std::strcmp(name, "Position") && answersPosition))) {
    return reply(call, [&](sd_bus_message* r) { appendPlayerProperty(r, name); });
  }
  if (!std::strcmp(interface, kTrackList) && hasTrackList && !std::strcmp(name, "Tracks")) {
    return reply(call, [](sd_bus_message* r) {
      sd_bus_message_open_container(r, 'v', "ao");
      sd_bus_message_open_container(r, 'a', "o");
      for (const auto& t : tracks) sd_bus_message_append(r, "o", t.id.c_str());
      sd_bus_message_close_container(r);
      sd_bus_message_close_container(r);
    });
  }
  return refuse(call, "no such property");
}

int onTrackList(sd_bus_message* call, const char* member) {
  if (!hasTrackList) return refuse(call, "no track list");
  if (!std::strcmp(member, "GetTracksMetadata")) {
    std::vector<std::string> asked;
    sd_bus_message_enter_container(call, 'a', "o");
    const char* id = nullptr;
    while (sd_bus_message_read(call, "o", &id) > 0) asked.emplace_back(id);
    say("call GetTracksMetadata " + std::to_string(asked.size()));
    reply(call, [&](sd_bus_message* r) {
      sd_bus_message_open_container(r, 'a', "a{sv}");
      // The reply follows the order of the request, and an id no longer in the list adds nothing.
      // Asking for /track/0 and /track/1 after "remove 1" therefore returns one dictionary, not
      // two.
      for (const auto& wanted : asked) {
        for (const auto& t : tracks) {
          if (t.id == wanted) appendMetadata(r, &t);
        }
      }
      sd_bus_message_close_container(r);
    });
    // Must come after the reply, which still describes the entry about to go. Only then does
    // "removed" tell the test that the list has changed.
    if (removeAfterRead >= 0 && static_cast<size_t>(removeAfterRead) < tracks.size()) {
      tracks.erase(tracks.begin() + removeAfterRead);
      say("removed");
    }
    // Works once: the request is dropped even when its index was past the end and nothing was
    // removed.
    removeAfterRead = -1;
    return 1;
  }
  if (!std::strcmp(member, "GoTo")) {
    const char* id = "";
    sd_bus_message_read(call, "o", &id);
    say(std::string("call GoTo ") + id);
    // An id that is not in the list changes nothing and announces nothing, yet the call still gets
    // a normal reply.
    for (size_t i = 0; i < tracks.size(); ++i) {
      if (tracks[i].id == id) {
        current = i;
        announce("Metadata");
      }
    }
    return reply(call);
  }
  return refuse(call, "unknown method");
}

// Reports the call first, so a refused or unanswered one is printed too. Then come the vanish
// switch, the CanControl test and the action. Members without a branch below, such as SetPosition
// or Stop, are reported and answered but leave the state as it was.
int onPlayer(sd_bus_message* call, const char* member) {
  std::string line = std::string("call ") + member;
  if (!std::strcmp(member, "SetPosition")) {
    const char* id = "";
    int64_t at = 0;
    sd_bus_message_read(call, "ox", &id, &at);
    line += std::string(" ") + id + " " + std::to_string(at);
  }
  say(line);
  // _exit flushes no streams, so this relies on say having flushed the line already. Ending the
  // process closes the connection, and the bus then releases the name.
  if (vanishOnCommand) _exit(0);
  if (!can("CanControl")) return refuse(call, "not controllable");
  const std::string m = member;
  const bool playing = properties["PlaybackStatus"].text == "Playing";
  // PlayPause is split by the present status: from Playing it falls to the pause branch and needs
  // CanPause alone, while from any other status it needs both CanPause and CanPlay.
  if (m == "Play" || (m == "PlayPause" && !playing)) {
    if (m == "PlayPause" && !can("CanPause")) return refuse(call, "cannot pause");
    if (!can("CanPlay")) return refuse(call, "cannot play");
    setStatus("Playing");
  } else if (m == "Pause" || m == "PlayPause") {
    if (!can("CanPause")) return refuse(call, "cannot pause");
    setStatus("Paused");
  } else if (m == "Next" || m == "Previous") {
    if (!can(m == "Next" ? "CanGoNext" : "CanGoPrevious")) return refuse(call, "cannot skip");
    // At either end of the list the index stays put, but Metadata is announced all the same. With
    // three tracks and current 2, Next finds 3 < 3 false and keeps track 2.
    if (m == "Next" && current + 1 < tracks.size()) ++current;
    if (m == "Previous" && current > 0) --current;
    announce("Metadata");
  }
  return reply(call);
}

// Returning 0 leaves the message to sd-bus, which handles it further or answers with an error for
// an unknown method.
int onCall(sd_bus_message* call, void*, sd_bus_error*) {
  if (!sd_bus_message_is_method_call(call, nullptr, nullptr)) return 0;
  const char* interface = sd_bus_message_get_interface(call);
  const char* member = sd_bus_message_get_member(call);
  // A D-Bus method call may omit its interface, and strcmp must not be given null.
  if (!interface || !member) return 0;
  if (!std::strcmp(interface, "org.freedesktop.DBus.Properties")) return onProperties(call, member);
  if (!std::strcmp(interface, kTrackList)) return onTrackList(call, member);
  if (!std::strcmp(interface, kPlayer)) return onPlayer(call, member);
  return 0;
}

// Runs one command line, from the arguments or from standard input. A word it does not know
// changes nothing.
void apply(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "set") {
    std::string name;
    char type = 's';
    std::string value;
    in >> name >> type;
    // Takes the rest of the line, so a value may contain spaces; std::ws drops the blanks before
    // it.
    std::getline(in >> std::ws, value);
    Property p;
    p.type = type;
    p.text = value;
    // Only the exact word true sets the flag; "1" or "True" gives false.
    p.flag = value == "true";
    p.real = std::atof(value.c_str());
    p.integer = std::atoll(value.c_str());
    properties[name] = p;
    announce(name);
  } else if (command == "tracks") {
    size_t n = 0;
    in >> n;
    tracks.clear();
    for (size_t i = 0; i < n; ++i)
      tracks.push_back({"/track/" + std::to_string(i), "Track " + std::to_string(i)});
    hasTrackList = true;
    current = 0;
    announce("Metadata");
  } else if (command == "current") {
    in >> current;
    announce("Metadata");
  } else if (command == "remove") {
    size_t i = 0;
    in >> i;
    if (i < tracks.size()) tracks.erase(tracks.begin() + static_cast<long>(i));
  } else if (command == "seeked") {
    in >> position;
    sd_bus_emit_signal(bus, kPath, kPlayer, "Seeked", "x", position);
  } else if (command == "position") {
    std::string value;
    in >> value;
    // "none" leaves the stored position alone and just stops the answers; a later number turns
    // them on again.
    answersPosition = value != "none";
    if (answersPosition) position = std::atoll(value.c_str());
  } else if (command == "remove-after-read") {
    in >> removeAfterRead;
  } else if (command == "vanish-on-command") {
    vanishOnCommand = true;
  } else if (command == "entry") {
    in >> desktopEntry;
  }
  // Writes out queued signals before returning, so they have left this process when main prints
  // "ready" or "done".
  sd_bus_flush(bus);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (sd_bus_open_user(&bus) < 0) return 1;
  for (const char* flag : {"CanControl", "CanPlay", "CanPause", "CanGoNext", "CanGoPrevious", "CanSeek"})
    properties[flag] = Property{'b', "", true};
  properties["PlaybackStatus"] = Property{'s', "Paused"};
  properties["Rate"] = Property{'d', "", false, 1.0};
  // The object and the state from the arguments are in place before the name is requested, so a
  // client that waits for the name never finds a half-prepared player.
  sd_bus_add_object(bus, nullptr, kPath, onCall, nullptr);
  for (int i = 2; i < argc; ++i) apply(argv[i]);
  // With no flags the request fails if another connection owns the name, and the program exits
  // with 1.
  if (sd_bus_request_name(bus, (std::string("org.mpris.MediaPlayer2.") + argv[1]).c_str(), 0) < 0) return 1;
  say("ready");
  std::string pending;
  for (;;) {
    int r;
    // Process until nothing is left before polling: messages already read into sd-bus's own queue
    // do not make the descriptor readable, so poll could sleep while they wait.
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) return 1;
    // The events are asked for again on each pass, since sd-bus wants to write only while output
    // is queued.
    pollfd fds[2] = {{0, POLLIN, 0}, {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[4096];
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) return 0;  // the test has gone
      // A read may stop in the middle of a line, so the tail stays in pending until its newline
      // arrives: "rem" and then "ove 1\n" run as one command.
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        apply(pending.substr(0, end));
        say("done");
      }
    }
  }
}
