// rough-player MODE: an MPRIS player that misbehaves on purpose, as any process
// on the session bus may. MODE is one of
//   hang         claims its name, then never answers
//   vanish       quits in the middle of the first call made to it
//   wrong-types  answers every property with the wrong type
//   flood        plays, and sends thousands of change signals at once
//   huge         publishes metadata far beyond any sensible size
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Set once in `main` before the bus is opened, then read by the handlers to choose their answers.
// A call goes from `onCall` through `playerProperties` and `metadata` to `entry`, which write
// straight into the reply.
std::string mode;

// Writes one key with a variant holding one basic value; an a{sv} array must already be open in
// `m`. The value goes through C varargs, so T must have the size `type` calls for: "x" needs an
// int64_t, and a plain int would be misread.
template <class T>
void entry(sd_bus_message* m, const char* key, const char* type, T value) {
  sd_bus_message_open_container(m, 'e', "sv");
  sd_bus_message_append(m, "s", key);
  sd_bus_message_open_container(m, 'v', type);
  sd_bus_message_append(m, type, value);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
}

// Adds the Metadata entry to the array opened by `playerProperties`. Containers close in the
// reverse order of opening, so the three closes at the end match the entry, variant and array
// opened here.
void metadata(sd_bus_message* m) {
  sd_bus_message_open_container(m, 'e', "sv");
  sd_bus_message_append(m, "s", "Metadata");
  sd_bus_message_open_container(m, 'v', "a{sv}");
  sd_bus_message_open_container(m, 'a', "{sv}");
  // The message itself is well formed; the types just differ from those MPRIS sets, such as a
  // number for the title.
  if (mode == "wrong-types") {
    entry(m, "xesam:title", "i", 5);
    entry(m, "mpris:length", "s", "long");
    entry(m, "mpris:trackid", "s", "not a path");
  } else if (mode == "huge") {
    // 1 << 20 is 1,048,576 characters; static, so the string is built once and not for each reply.
    static const std::string big(1 << 20, 'x');
    entry(m, "xesam:title", "s", big.c_str());
    entry(m, "mpris:trackid", "o", "/huge/1");
    // `entry` handles a single basic value, so a list of strings needs its containers opened by
    // hand.
    sd_bus_message_open_container(m, 'e', "sv");
    sd_bus_message_append(m, "s", "xesam:artist");
    sd_bus_message_open_container(m, 'v', "as");
    sd_bus_message_open_container(m, 'a', "s");
    for (int i = 0; i < 100000; ++i) sd_bus_message_append(m, "s", "Artist");
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
  } else {
    entry(m, "xesam:title", "s", "Flood Song");
    entry(m, "mpris:trackid", "o", "/flood/1");
    // MPRIS counts in microseconds, so this is 60 s.
    entry(m, "mpris:length", "x", int64_t{60'000'000});
  }
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
}

void playerProperties(sd_bus_message* m) {
  sd_bus_message_open_container(m, 'a', "{sv}");
  metadata(m);
  if (mode == "wrong-types") {
    entry(m, "PlaybackStatus", "i", 1);
    entry(m, "CanControl", "s", "yes");
    entry(m, "Rate", "s", "fast");
    entry(m, "Position", "s", "here");
  } else {
    entry(m, "PlaybackStatus", "s", "Playing");
    entry(m, "Rate", "d", 1.0);
    entry(m, "Position", "x", int64_t{1'000'000});
    for (const char* flag : {"CanControl", "CanPlay", "CanPause", "CanGoNext", "CanGoPrevious", "CanSeek"}) {
      // sd-bus reads "b" from varargs as an int, so 1 stands for true.
      entry(m, flag, "b", 1);
    }
  }
  sd_bus_message_close_container(m);
}

// Returning 0 leaves a message to sd-bus, while 1 marks it as handled. Calls outside the
// Properties interface, such as Next, get an empty reply: acknowledged, with no change of state.
int onCall(sd_bus_message* call, void*, sd_bus_error*) {
  if (!sd_bus_message_is_method_call(call, nullptr, nullptr)) return 0;
  if (mode == "vanish") _exit(0);  // the caller is left waiting for an answer that never comes
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(call, &reply);
  const char* member = sd_bus_message_get_member(call);
  const char* interface = sd_bus_message_get_interface(call);
  if (interface && !std::strcmp(interface, "org.freedesktop.DBus.Properties") && member) {
    const char* which = "";
    sd_bus_message_read(call, "s", &which);
    if (!std::strcmp(member, "GetAll") && !std::strcmp(which, "org.mpris.MediaPlayer2.Player")) {
      playerProperties(reply);
    } else if (!std::strcmp(member, "GetAll")) {
      sd_bus_message_open_container(reply, 'a', "{sv}");
      entry(reply, "Identity", "s", "Rough");
      entry(reply, "DesktopEntry", "s", mode == "wrong-types" ? "../../../etc/passwd" : "rough");
      sd_bus_message_close_container(reply);
    } else if (!std::strcmp(member, "Get")) {
      // The property asked for is not looked at: `Get` answers 1 s as a position, or a string in
      // wrong-types mode.
      if (mode == "wrong-types") {
        sd_bus_message_append(reply, "v", "s", "here");
      } else {
        sd_bus_message_append(reply, "v", "x", int64_t{1'000'000});
      }
    }
  }
  // With a null bus, sd-bus uses the one the message belongs to. Sending takes its own reference,
  // so ours is dropped afterwards.
  sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return 1;
}

// Sends 40,000 signals, two per round, and then one more. The status alternates and the last
// round, 19999, is odd and says Paused, so the final signal returns to Playing, which is what
// `playerProperties` answers.
void flood(sd_bus* bus) {
  for (int i = 0; i < 20000; ++i) {
    // The arguments after the signature are the interface, a count of 1 with its key, type and
    // value, and a count of 0 for the empty list of invalidated properties.
    sd_bus_emit_signal(bus, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "PropertiesChanged",
                       "sa{sv}as", "org.mpris.MediaPlayer2.Player", 1, "PlaybackStatus", "s",
                       i % 2 ? "Paused" : "Playing", 0);
    sd_bus_emit_signal(bus, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", "Seeked", "x",
                       int64_t{i} * 1000);
    // Writes the queued signals out every 100 rounds, so the outgoing queue stays short.
    if (i % 100 == 0) sd_bus_flush(bus);
  }
  sd_bus_emit_signal(bus, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "PropertiesChanged",
                     "sa{sv}as", "org.mpris.MediaPlayer2.Player", 1, "PlaybackStatus", "s", "Playing", 0);
  sd_bus_flush(bus);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  mode = argv[1];
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  // Added before the name is requested, so a client that sees the name appear finds the object
  // ready.
  sd_bus_add_object(bus, nullptr, "/org/mpris/MediaPlayer2", onCall, nullptr);
  if (sd_bus_request_name(bus, "org.mpris.MediaPlayer2.rough", 0) < 0) return 1;
  // The name stays claimed while nothing reads the connection any more, so calls go unanswered.
  // `pause` returns after a handled signal, hence the loop.
  if (mode == "hang") {
    for (;;) pause();
  }
  bool flooded = false;
  // Handles messages until none is left, then sleeps without a time limit. The flood starts once,
  // the first time there is nothing to process, and the loop then goes back to whatever arrived
  // meanwhile.
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r > 0) continue;
    if (mode == "flood" && !flooded) {
      flooded = true;
      flood(bus);
      continue;
    }
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
