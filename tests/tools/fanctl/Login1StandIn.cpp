// A stand-in for logind on a private system bus (DBUS_SYSTEM_BUS_ADDRESS): it owns
// org.freedesktop.login1 and, for each line "sleep" or "resume" on standard input,
// emits Manager.PrepareForSleep(true or false), printing "sent" once it is flushed.
// With --impostor it emits the same signals without owning the name.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  const bool impostor = argc > 1 && std::strcmp(argv[1], "--impostor") == 0;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) {
    std::fprintf(stderr, "login1-standin: no bus\n");
    return 1;
  }
  if (!impostor && sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
    std::fprintf(stderr, "login1-standin: cannot own the name\n");
    return 1;
  }
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "sleep" && line != "resume") continue;
    const int r = sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", "b", line == "sleep" ? 1 : 0);
    sd_bus_flush(bus);
    std::cout << (r < 0 ? "failed" : "sent") << std::endl;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
