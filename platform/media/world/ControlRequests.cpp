// The control socket's requests, one function each; the decoding they share with
// scenario files is in WorldJSON.cpp.

#include <cmath>
#include <map>
#include <stdexcept>

#include "platform/media/world/ControlServer.h"
#include "platform/media/world/MediaWorld.h"
#include "platform/media/world/WorldJSON.h"

namespace oxmere::platform::media {

using nlohmann::json;
using namespace world_json;

namespace {

// Every request carries its own name, so that a refusal can say which request it was.
using Request = json (*)(MediaWorld& world, const json& request, const std::string& command);

// The plain success answer, for requests that have nothing to report beyond having been carried
// out.
json ok() { return {{"ok", true}}; }

// Refuses through bad when "pid" is missing, so callers use the result unchecked. The same holds
// throughout these functions: code after a bad call relies on it not returning, and handle turns
// the exception into an error answer.
int32_t pidIn(const json& request, const std::string& command) {
  if (!request.contains("pid")) bad("\"" + command + "\" needs \"pid\"");
  return pidOf(request["pid"]);
}

// The world's per-application calls return false when they found nothing to act on. This turns
// that into a refusal, so quitting pid 42 when no such application exists answers ok false.
json done(bool found) {
  if (!found) bad("no application with that pid");
  return ok();
}

json scenario(MediaWorld& world, const json& request, const std::string&) {
  if (!request.contains("scenario")) bad("\"scenario\" needs \"scenario\"");
  world.applyScenario(request["scenario"]);
  return ok();
}

json reset(MediaWorld& world, const json&, const std::string&) {
  world.reset();
  return ok();
}

json launch(MediaWorld& world, const json& request, const std::string&) {
  if (!request.contains("application")) bad("\"launch\" needs \"application\"");
  MediaApplication app = applicationFrom(request["application"]);
  // Pid 0 skips the check because it names no particular application. The answer carries the pid
  // that launch returns, which is how the client learns it.
  if (app.pid != 0 && world.application(app.pid)) bad("pid " + std::to_string(app.pid) + " is taken");
  return {{"ok", true}, {"pid", world.launch(std::move(app))}};
}

json quit(MediaWorld& world, const json& request, const std::string& command) {
  return done(world.quit(pidIn(request, command)));
}

// A missing "player" and a null one mean the same: the application is left with no player. Both
// the pid and the player are decoded before setPlayer runs, so a refusal of either changes
// nothing.
json player(MediaWorld& world, const json& request, const std::string& command) {
  const json* p = member(request, "player");
  return done(world.setPlayer(pidIn(request, command),
                              p && !p->is_null() ? std::optional(playerFrom(*p)) : std::nullopt));
}

json settings(MediaWorld& world, const json& request, const std::string& command) {
  if (!request.contains("settings")) bad("\"settings\" needs \"settings\"");
  const json& settings = request["settings"];
  checkSettings(settings);
  MediaPlayer scratch;
  applySettings(scratch, settings);  // refuses bad values before anything changes
  const int32_t target = pidIn(request, command);
  // Gives an application without a player its own message. The done below still covers one that
  // goes away between this lookup and the update.
  if (auto app = world.application(target); !app || !app->player) bad("no player with that pid");
  return done(world.updatePlayer(target, [&](MediaPlayer& p) { applySettings(p, settings); }));
}

json track(MediaWorld& world, const json& request, const std::string& command) {
  if (!request.contains("track")) bad("\"track\" needs \"track\"");
  return done(world.setTrack(pidIn(request, command), itemFrom(request["track"])));
}

json queue(MediaWorld& world, const json& request, const std::string& command) {
  if (!request.contains("items")) bad("\"queue\" needs \"items\"");
  auto items = itemsFrom(request["items"]);
  // Without "current" the queue starts at its first item, index 0.
  double current = optionalNumber(request, "current").value_or(0);
  // JSON numbers arrive as doubles, so whole numbers are checked by hand before the cast: 3
  // passes, while 2.5 is refused because its floor is 2, and -1 because it is negative.
  if (current < 0 || current != std::floor(current)) bad("\"current\" must be a non-negative integer");
  return done(world.setQueue(pidIn(request, command), std::move(items), static_cast<size_t>(current)));
}

json play(MediaWorld& world, const json& request, const std::string& command) {
  return done(world.play(pidIn(request, command)));
}

json pause(MediaWorld& world, const json& request, const std::string& command) {
  return done(world.pause(pidIn(request, command)));
}

json seek(MediaWorld& world, const json& request, const std::string& command) {
  auto position = optionalNumber(request, "position");
  if (!position) bad("\"seek\" needs \"position\"");
  return done(world.seek(pidIn(request, command), *position));
}

// Makes one pid the system's now-playing client, or clears it when "pid" is missing or null. The
// pid is not checked against the running applications here; the framework's pid getter answers 0
// while no application has it.
json client(MediaWorld& world, const json& request, const std::string&) {
  const json* p = member(request, "pid");
  world.setSystemClient(p && !p->is_null() ? std::optional(pidOf(*p)) : std::nullopt);
  return ok();
}

// A missing or null "clients" is not the same as an empty list. Null hands the world no list, so
// the framework derives the clients from the running applications; an empty list is a fixed answer
// of no clients.
json clients(MediaWorld& world, const json& request, const std::string&) {
  const json* c = member(request, "clients");
  world.setClients(c && !c->is_null() ? std::optional(clientsFrom(*c)) : std::nullopt);
  return ok();
}

json function(MediaWorld& world, const json& request, const std::string&) {
  auto name = optionalString(request, "name");
  if (!name) bad("\"function\" needs \"name\"");
  checkFunctionName(*name);
  // Works on a copy because the request is const. Removing "command" and "name" leaves
  // behaviourFrom only the keys that describe the behaviour.
  json behaviour = request;
  behaviour.erase("command");
  behaviour.erase("name");
  world.setFunctionBehaviour(*name, behaviourFrom(behaviour));
  return ok();
}

// The fault's fields sit beside "command" in the request itself, so that key is taken out of a
// copy before the rest is decoded as a fault.
json runtime(MediaWorld& world, const json& request, const std::string&) {
  json change = request;
  change.erase("command");
  world.applyRuntimeFault(faultFrom(change));
  return ok();
}

json post(MediaWorld& world, const json& request, const std::string&) {
  auto name = optionalString(request, "name");
  if (!name) bad("\"post\" needs \"name\"");
  // Read before posting, so "posted" tells whether anyone was registered when the notification
  // went out. Without a registration the request still answers ok, with "posted" false.
  bool registered = world.notificationsRegistered();
  world.post(*name);
  return {{"ok", true}, {"posted", registered}};
}

json state(MediaWorld& world, const json&, const std::string&) {
  return {{"ok", true}, {"state", world.state()}};
}

json commands(MediaWorld& world, const json&, const std::string&) {
  json list = json::array();
  for (const auto& c : world.receivedCommands()) {
    // Null results differ from an empty list. A command no player answered is listed with status 1
    // and null results; one whose answer was dropped by the function's behaviour has status 0 and
    // null results.
    json reply = {{"status", c.reply.status},
                  {"results", c.reply.results ? json(*c.reply.results) : json(nullptr)}};
    list.push_back({{"command", c.command},
                    {"pid", c.pid},
                    {"bundleIdentifier", c.bundleIdentifier ? json(*c.bundleIdentifier) : json(nullptr)},
                    {"options", propertyListToJSON(c.options.get())},
                    {"reply", reply},
                    {"uptime", c.uptime.count()}});
  }
  return {{"ok", true}, {"commands", list}};
}

json notifications(MediaWorld& world, const json&, const std::string&) {
  return {{"ok", true}, {"notifications", world.postedNotifications()}};
}

json calls(MediaWorld& world, const json&, const std::string&) {
  return {{"ok", true}, {"calls", world.calls()}};
}

// Blocks this connection only, so a test can wait for the library to reach the
// world instead of polling.
json wait(MediaWorld& world, const json& request, const std::string&) {
  const double count = optionalNumber(request, "count").value_or(1);
  const double timeout = optionalNumber(request, "timeout").value_or(5);
  // The upper limit keeps the later cast to int within range, and the lower one makes every wait
  // ask for at least one event.
  if (count < 1 || count != std::floor(count) || count > 1e6) bad("\"count\" must be a positive integer");
  // Written as a negated range so that a value which compares false with everything, such as NaN,
  // is refused too.
  if (!(timeout >= 0 && timeout <= 60)) bad("\"timeout\" must be 0 to 60 seconds");
  auto function = optionalString(request, "function");
  auto number = optionalNumber(request, "commandNumber");
  // Equal flags mean that both keys or neither were given. Exactly one must be, since it decides
  // whether calls or commands are counted below.
  if (function.has_value() == number.has_value()) bad("\"wait\" needs \"function\" or \"commandNumber\"");
  if (number && (*number != std::floor(*number) || std::fabs(*number) > 2147483647))
    bad("\"commandNumber\" must be a 32-bit integer");
  // Running out of time is not an error: the answer is still ok, with "reached" false, so a test
  // can tell a timeout from a refused request.
  const bool reached =
      function ? world.waitForCalls(*function, static_cast<int>(count), foundation::Duration(timeout))
               : world.waitForCommands(static_cast<int32_t>(*number), static_cast<int>(count),
                                       foundation::Duration(timeout));
  return {{"ok", true}, {"reached", reached}};
}

// Maps the name on the wire to its function; a new request needs an entry here to be reachable.
// The table is allocated once and never freed, so detached connection threads can still look names
// up while the process destroys its statics at exit.
const std::map<std::string, Request>& requests() {
  static const auto* table = new std::map<std::string, Request>{{"scenario", scenario},
                                                                {"reset", reset},
                                                                {"launch", launch},
                                                                {"quit", quit},
                                                                {"player", player},
                                                                {"settings", settings},
                                                                {"track", track},
                                                                {"queue", queue},
                                                                {"play", play},
                                                                {"pause", pause},
                                                                {"seek", seek},
                                                                {"client", client},
                                                                {"clients", clients},
                                                                {"function", function},
                                                                {"runtime", runtime},
                                                                {"post", post},
                                                                {"state", state},
                                                                {"commands", commands},
                                                                {"notifications", notifications},
                                                                {"calls", calls},
                                                                {"wait", wait}};
  return *table;
}

}  // namespace

// Runs on the thread of the connection that sent the line, so several requests may work on the
// same world at once. The decoders and bad report problems by throwing, and the catch blocks turn
// those into answers, which keeps the connection open for the next line.
json ControlServer::handle(MediaWorld& world, const json& request) {
  try {
    object(request, "a request");
    // A missing command becomes the empty string, which is in no table entry. It therefore falls
    // through to the refusal below, where it gets its own wording.
    const std::string command = optionalString(request, "command").value_or("");
    if (auto found = requests().find(command); found != requests().end())
      return found->second(world, request, command);
    bad(command.empty() ? "a request needs \"command\"" : "unknown command \"" + command + "\"");
  } catch (const std::invalid_argument& e) {
    return {{"ok", false}, {"error", e.what()}};
  } catch (const json::exception& e) {
    // Raised by the JSON library itself, for instance when a value is read as a type it does not
    // have.
    return {{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace oxmere::platform::media
