// Scenario files and state dumps of the media world.

#include "platform/media/world/WorldJSON.h"

#include <cmath>
#include <stdexcept>

#include "platform/foundation/Base64.h"
#include "platform/media/world/MediaWorldImpl.h"

namespace oxmere::platform::media {

using nlohmann::json;
using objc::Ref;

namespace world_json {

// The limit is 64 * 1,048,576 = 67,108,864 bytes, and a size of exactly that still passes. It
// keeps a few characters of JSON from asking for an enormous allocation.
constexpr size_t kMaximumGeneratedBytes = 64u << 20;

// Being `[[noreturn]]`, it can end a function that returns a value, as in `bytesFrom` and
// `faultFrom`, without a dummy return after it.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// Tells an absent key from one set to null: the first gives a null pointer, the second a pointer
// to a JSON null. The pointer refers into `object`, so it must not outlive that object or a change
// to it.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An absent key and an explicit null both give no value, while an empty string is kept as a value.
// Any other type is refused rather than converted.
std::optional<std::string> optionalString(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) bad(std::string("\"") + key + "\" must be a string or null");
  return v->get<std::string>();
}

static double numberOf(const json& v, const char* key) {
  if (!v.is_number()) bad(std::string("\"") + key + "\" must be a number");
  double d = v.get<double>();
  // NaN has to stop here because comparisons with it are false: a later check such as `*delay < 0`
  // would let it through.
  if (!std::isfinite(d)) bad(std::string("\"") + key + "\" must be finite");
  return d;
}

// Null counts as absent, so a null "rate" or "commandDelay" in `applySettings` leaves the setting
// as it was.
std::optional<double> optionalNumber(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  return numberOf(*v, key);
}

// Unlike the optional readers above, this refuses null: only a missing key gives `fallback`.
static bool flag(const json& object, const char* key, bool fallback) {
  const json* v = member(object, key);
  if (!v) return fallback;
  if (!v->is_boolean()) bad(std::string("\"") + key + "\" must be a Boolean");
  return v->get<bool>();
}

int32_t pidOf(const json& v) {
  if (!v.is_number_integer()) bad("a pid must be an integer");
  int64_t pid = v.get<int64_t>();
  // The range is checked on the 64-bit value before narrowing; otherwise 4294967297 would turn
  // into pid 1. Negative pids pass here, and `applyScenario` refuses them for applications.
  if (pid < INT32_MIN || pid > INT32_MAX) bad("a pid must fit 32 bits");
  return static_cast<int32_t>(pid);
}

// Returns a reference to its own argument, so a caller can check and iterate in one expression, as
// in `object(*f, ...).items()`. Nothing is copied, and the result lives only as long as `v`.
const json& object(const json& v, const char* what) {
  if (!v.is_object()) bad(std::string(what) + " must be an object");
  return v;
}

// A misspelt key would otherwise be dropped silently and the scenario would run without it.
static const json& objectWithKeys(const json& v, const char* what, std::initializer_list<const char*> known) {
  // The type check comes first so that the loop below sees real member names and a non-object gets
  // its own message.
  object(v, what);
  for (const auto& [key, value] : v.items()) {
    bool found = false;
    for (const char* k : known) found = found || key == k;
    if (!found) bad(std::string("unknown key \"") + key + "\" in " + what);
  }
  return v;
}

void checkFunctionName(const std::string& name) {
  // Function-local: scenarios load while the library is still being initialised.
  // These are the framework functions whose replies a behaviour can hold back, lose or fail.
  static const auto& known = *new std::set<std::string>{
      "MRMediaRemoteGetNowPlayingInfo",
      "MRMediaRemoteGetNowPlayingApplicationPID",
      "MRMediaRemoteGetNowPlayingApplicationDisplayID",
      "MRMediaRemoteGetNowPlayingApplicationIsPlaying",
      "MRMediaRemoteGetNowPlayingClient",
      "MRMediaRemoteGetNowPlayingClients",
      "MRMediaRemoteGetNowPlayingInfoForPlayer",
      "MRMediaRemoteGetPlaybackStateForPlayer",
      "MRMediaRemoteGetSupportedCommandsForPlayer",
      "MRMediaRemoteSendCommandToPlayer",
      "MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync",
  };
  // The match is exact, including case. `applyScenario` calls this before it decodes the
  // behaviour, so a wrong name is reported ahead of any mistake inside its value.
  if (!known.count(name)) bad("unknown function \"" + name + "\"");
}

static Ref<objc::NSDictionary> dictionaryFrom(const json& v, const char* what) {
  Ref<objc::NSObject> value = propertyListFromJSON(object(v, what));
  // The cast yields a plain pointer into `value`, so the result takes its own reference before
  // `value` goes out of scope.
  return Ref<objc::NSDictionary>::retain(objc::as<objc::NSDictionary>(value));
}

// Accepts three forms, tried in order: a Base64 string, a "$data" object, and a generated block.
// For example, {"size": 4, "byte": 255} gives four bytes of 255, so a test can have large artwork
// without carrying it in the file.
static std::vector<uint8_t> bytesFrom(const json& v) {
  if (v.is_string()) {
    auto bytes = foundation::Base64::decode(v.get<std::string>());
    if (!bytes) bad("artwork is not valid Base64");
    // The explicit move is needed because `*bytes` is a part of a local, not the local itself, and
    // would otherwise be copied.
    return std::move(*bytes);
  }
  if (v.is_object() && v.contains("$data")) {
    Ref<objc::NSObject> value = propertyListFromJSON(v);
    auto* d = objc::as<objc::NSData>(value);
    // `propertyListFromJSON` treats "$data" as data only when it is the object's sole key. With a
    // second key it returns a dictionary, the cast gives null, and the artwork is refused here.
    if (!d) bad("artwork must be data");
    return d->bytes();
  }
  if (v.is_object() && v.contains("size")) {
    objectWithKeys(v, "artwork", {"size", "byte"});
    const json& size = v["size"];
    // Parsed text stores non-negative integers as unsigned, but a JSON value built in code from a
    // signed integer stays signed, so both kinds are accepted. A fraction such as 10.5 is refused.
    if (!size.is_number_unsigned() && !(size.is_number_integer() && size.get<int64_t>() >= 0)) {
      bad("artwork size must be a non-negative integer");
    }
    uint64_t n = size.get<uint64_t>();
    // Must come before `filledBytes`, which is asked for all `n` bytes at once.
    if (n > kMaximumGeneratedBytes) bad("artwork size is too large");
    int64_t fill = v.value("byte", 0);
    if (fill < 0 || fill > 255) bad("artwork byte must be 0 to 255");
    return filledBytes(n, static_cast<uint8_t>(fill));
  }
  bad("artwork must be Base64 text, {\"$data\": ...} or {\"size\": n, \"byte\": b}");
}

MediaItem itemFrom(const json& v) {
  objectWithKeys(v, "an item", {"id", "title", "artist", "album", "duration", "artwork"});
  MediaItem item;
  // A missing id becomes an empty string, which `itemToJSON` in turn leaves out of a dump. The
  // other fields stay unset when absent, so a missing title remains distinct from an empty one.
  item.identifier = optionalString(v, "id").value_or("");
  item.title = optionalString(v, "title");
  item.artist = optionalString(v, "artist");
  item.album = optionalString(v, "album");
  item.duration = optionalNumber(v, "duration");
  if (const json* art = member(v, "artwork"); art && !art->is_null()) item.artwork = bytesFrom(*art);
  return item;
}

// Keeps the order of the array, since a player's "current" is an index into this list. One bad
// item throws and the whole list is dropped.
std::vector<MediaItem> itemsFrom(const json& v) {
  if (!v.is_array()) bad("\"items\" must be an array");
  std::vector<MediaItem> items;
  for (const auto& entry : v) items.push_back(itemFrom(entry));
  return items;
}

// A state may be given by name or number. Names outside the table are refused, but a number is not
// compared with the table, so a scenario can set a state that has no name here.
static uint32_t stateFrom(const json& v) {
  if (v.is_string()) {
    static const auto& named = *new std::map<std::string, uint32_t>{
        {"playing", 1}, {"paused", 2}, {"stopped", 3}, {"interrupted", 4}};
    auto it = named.find(v.get<std::string>());
    if (it == named.end()) bad("unknown playback state " + v.get<std::string>());
    return it->second;
  }
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
    bad("\"state\" must be a name or a non-negative integer");
  }
  return v.get<uint32_t>();
}

static QueueFault queueFaultFrom(const json& v) {
  static const auto& named = *new std::map<std::string, QueueFault>{{"none", QueueFault::none},
                                                                    {"error", QueueFault::error},
                                                                    {"null", QueueFault::null},
                                                                    {"ignoreRange", QueueFault::ignoreRange},
                                                                    {"skipCurrent", QueueFault::skipCurrent}};
  // The type is tested first, so `get` runs only on a string, and the lookup in `named` that
  // follows cannot fail.
  if (!v.is_string() || !named.count(v.get<std::string>())) bad("unknown queue fault");
  return named.at(v.get<std::string>());
}

// The reverse of `queueFaultFrom`, used for dumps. A new fault needs an entry in both, or it would
// be dumped under a name that cannot be read back.
static std::string queueFaultName(QueueFault f) {
  switch (f) {
    case QueueFault::none: return "none";
    case QueueFault::error: return "error";
    case QueueFault::null: return "null";
    case QueueFault::ignoreRange: return "ignoreRange";
    case QueueFault::skipCurrent: return "skipCurrent";
  }
  return "none";
}

static MediaCommandReply replyFrom(const json& v) {
  objectWithKeys(v, "a reply", {"status", "results"});
  MediaCommandReply reply;
  if (const json* s = member(v, "status")) reply.status = static_cast<uint32_t>(numberOf(*s, "status"));
  // Sets the default before looking at "results", which gives three outcomes: no key means one
  // success, null means no list at all, and [] means a list with no entries.
  reply.results = std::vector<int64_t>{kHandlerSuccess};
  if (const json* r = member(v, "results")) {
    if (r->is_null()) {
      reply.results.reset();
    } else {
      if (!r->is_array()) bad("\"results\" must be an array or null");
      reply.results->clear();
      // Fractions are accepted and cut towards zero, so 1.7 is stored as 1.
      for (const auto& n : *r) reply.results->push_back(static_cast<int64_t>(numberOf(n, "results")));
    }
  }
  return reply;
}

// Changes only the settings that `v` names.
void applySettings(MediaPlayer& p, const json& v) {
  // Keys that are not settings are ignored here, because `playerFrom` passes its whole object. A
  // bare settings object needs `checkSettings` to catch misspelt keys.
  if (auto rate = optionalNumber(v, "rate")) p.playingRate = *rate;
  // The current value serves as the fallback, so a missing key changes nothing both on a new
  // player and on a running one.
  p.keepsRateWhenPaused = flag(v, "keepsRateWhenPaused", p.keepsRateWhenPaused);
  p.infoIsNull = flag(v, "infoIsNull", p.infoIsNull);
  if (auto delay = optionalNumber(v, "commandDelay")) {
    if (*delay < 0) bad("\"commandDelay\" must not be negative");
    p.commandDelay = foundation::Duration(*delay);
  }
  p.commandsTakeEffect = flag(v, "commandsTakeEffect", p.commandsTakeEffect);
  if (const json* fault = member(v, "queueFault")) p.queueFault = queueFaultFrom(*fault);
}

MediaPlayer playerFrom(const json& v) {
  objectWithKeys(v, "a player",
                 {"state", "items", "track", "current", "elapsed", "rate", "keepsRateWhenPaused", "commands",
                  "info", "infoIsNull", "commandDelay", "commandsTakeEffect", "replies", "queueFault"});
  MediaPlayer p;
  // "track" is shorthand for a queue of one item that is also the current one. A null track is the
  // same as none.
  if (const json* track = member(v, "track"); track && !track->is_null()) {
    p.items = {itemFrom(*track)};
    p.current = 0;
  }
  // Read after "track" so that it wins when both are given: a track A with items [B, C] gives the
  // queue B, C with B current. An empty array also clears the index that "track" set, which would
  // otherwise point past the end.
  if (const json* items = member(v, "items")) {
    p.items = itemsFrom(*items);
    p.current = p.items.empty() ? std::nullopt : std::optional<size_t>(0);
  }
  // Must follow the two blocks above, as the index is checked against the final queue. Null keeps
  // the queue but makes no item current.
  if (const json* current = member(v, "current")) {
    if (current->is_null()) {
      p.current.reset();
    } else {
      double c = numberOf(*current, "current");
      // With three items, 0, 1 and 2 pass, while -1, 1.5 and 3 are refused. With an empty queue
      // every number is refused, because 0 >= 0 holds.
      if (c < 0 || c != std::floor(c) || c >= static_cast<double>(p.items.size()))
        bad("\"current\" is out of range");
      p.current = static_cast<size_t>(c);
    }
  }
  if (const json* state = member(v, "state")) p.playbackState = stateFrom(*state);
  p.elapsed = optionalNumber(v, "elapsed").value_or(0);
  if (const json* commands = member(v, "commands")) {
    // Null and [] differ: null leaves the player with no command list, [] gives it an empty one.
    // `state` writes the two differently as well.
    if (commands->is_null()) {
      p.supportedCommands.reset();
    } else {
      if (!commands->is_array()) bad("\"commands\" must be an array or null");
      p.supportedCommands = std::vector<MediaCommandInfo>{};
      for (const auto& c : *commands) {
        // A bare number is shorthand for an enabled command: 5 means the same as {"command": 5,
        // "enabled": true}.
        if (c.is_number_integer()) {
          p.supportedCommands->push_back({c.get<int32_t>(), true});
        } else {
          objectWithKeys(c, "a command", {"command", "enabled"});
          if (!c.contains("command") || !c["command"].is_number_integer()) bad("a command needs \"command\"");
          p.supportedCommands->push_back({c["command"].get<int32_t>(), flag(c, "enabled", true)});
        }
      }
    }
  }
  if (const json* info = member(v, "info"); info && !info->is_null()) {
    p.infoOverrides = dictionaryFrom(*info, "\"info\"");
  }
  applySettings(p, v);
  if (const json* replies = member(v, "replies")) {
    for (const auto& [key, reply] : object(*replies, "\"replies\"").items()) {
      int number = 0;
      // The `try` covers only the key's conversion. `std::stoi` throws `invalid_argument` or
      // `out_of_range`, both of them `logic_error`. Errors from `replyFrom` are also
      // `invalid_argument`, so decoding the reply inside this block would replace their messages
      // with the one below.
      try {
        number = std::stoi(key);
      } catch (const std::logic_error&) {
        bad("reply keys must be command numbers");
      }
      p.replies[number] = replyFrom(reply);  // its own errors say what is wrong in the reply
    }
  }
  return p;
}

// The settings below "settings" may change on a running player, in place.
// Like every table here, never destroyed: control connections are served on detached
// threads that may still read them while the process exits.
const std::set<std::string>& kPlayerSettings = *new std::set<std::string>{
    "rate", "keepsRateWhenPaused", "infoIsNull", "commandDelay", "commandsTakeEffect", "queueFault"};

// Checks key names only; the values are checked when `applySettings` reads them. Calling this
// first means an unknown key is refused before any setting has changed.
void checkSettings(const json& v) {
  for (const auto& [key, value] : object(v, "\"settings\"").items()) {
    if (!kPlayerSettings.count(key)) bad("unknown player setting \"" + key + "\"");
  }
}

MediaApplication applicationFrom(const json& v) {
  objectWithKeys(v, "an application",
                 {"pid", "bundleIdentifier", "name", "bundleURL", "category", "infoPlist",
                  "parentBundleIdentifier", "clientDisplayName", "systemMediaApplication",
                  "systemPodcastsApplication", "systemBooksApplication", "terminated", "player"});
  MediaApplication app;
  // Without "pid" the application keeps the default of `MediaApplication`. Whether the pid is free
  // is not decided here, as only `applyScenario` knows the world and the other entries.
  if (const json* pid = member(v, "pid")) app.pid = pidOf(*pid);
  app.bundleIdentifier = optionalString(v, "bundleIdentifier");
  app.bundleURL = optionalString(v, "bundleURL");
  app.name = optionalString(v, "name").value_or("");
  app.category = optionalString(v, "category");
  if (const json* plist = member(v, "infoPlist")) {
    if (!plist->is_null()) app.infoPlist = dictionaryFrom(*plist, "\"infoPlist\"");
  }
  app.parentBundleIdentifier = optionalString(v, "parentBundleIdentifier");
  app.clientDisplayName = optionalString(v, "clientDisplayName");
  app.systemMediaApplication = flag(v, "systemMediaApplication", false);
  app.systemPodcastsApplication = flag(v, "systemPodcastsApplication", false);
  app.systemBooksApplication = flag(v, "systemBooksApplication", false);
  app.terminated = flag(v, "terminated", false);
  // Null or no "player" leaves the application running without one, and `state` then writes no
  // "player" member for it.
  if (const json* player = member(v, "player"); player && !player->is_null())
    app.player = playerFrom(*player);
  return app;
}

std::vector<MediaClientSpec> clientsFrom(const json& v) {
  // Null is allowed by the scenario form but handled by `applyScenario` before this call, so only
  // an array is accepted here.
  if (!v.is_array()) bad("\"clients\" must be an array or null");
  std::vector<MediaClientSpec> list;
  for (const auto& c : v) {
    objectWithKeys(c, "a client", {"pid", "displayName", "parentBundleIdentifier"});
    if (!c.contains("pid")) bad("a client needs \"pid\"");
    list.push_back(
        {pidOf(c["pid"]), optionalString(c, "displayName"), optionalString(c, "parentBundleIdentifier")});
  }
  return list;
}

// The settings are read independently, so one behaviour can combine several, for example a delay
// with a null answer. Everything left out means no delay and a normal reply.
FunctionBehaviour behaviourFrom(const json& v) {
  objectWithKeys(v, "a function behaviour", {"delay", "artworkDelay", "never", "null", "returnsFalse"});
  FunctionBehaviour b;
  b.delay = foundation::Duration(optionalNumber(v, "delay").value_or(0));
  if (b.delay.count() < 0) bad("\"delay\" must not be negative");
  b.artworkDelay = foundation::Duration(optionalNumber(v, "artworkDelay").value_or(0));
  if (b.artworkDelay.count() < 0) bad("\"artworkDelay\" must not be negative");
  b.neverReplies = flag(v, "never", false);
  b.returnsFalse = flag(v, "returnsFalse", false);
  b.answersNull = flag(v, "null", false);
  return b;
}

// Three kinds of change come out of this: "encoding" with a selector changes a method's type
// encoding, "remove" with a selector removes the method, and "remove" without one removes the
// class.
RuntimeFault faultFrom(const json& v) {
  object(v, "a run-time change");
  for (const auto& [key, value] : v.items()) {
    static const auto& known =
        *new std::set<std::string>{"class", "selector", "classMethod", "remove", "encoding"};
    if (!known.count(key)) bad("unknown key \"" + key + "\" in a run-time change");
  }
  RuntimeFault f;
  f.className = optionalString(v, "class").value_or("");
  if (f.className.empty()) bad("a run-time change needs \"class\"");
  f.selector = optionalString(v, "selector").value_or("");
  f.classMethod = flag(v, "classMethod", false);
  // "encoding" is looked at first, so when it is present "remove" has no effect.
  if (auto encoding = optionalString(v, "encoding")) {
    if (f.selector.empty()) bad("an encoding change needs \"selector\"");
    f.kind = RuntimeFault::Kind::typeEncoding;
    f.encoding = *encoding;
  } else if (flag(v, "remove", false)) {
    f.kind = f.selector.empty() ? RuntimeFault::Kind::removeClass : RuntimeFault::Kind::removeMethod;
  } else {
    // Also reached with "remove": false, since such an entry would change nothing.
    bad("a run-time change needs \"remove\": true or \"encoding\"");
  }
  return f;
}

}  // namespace world_json

namespace {

using namespace world_json;

// Writes the length only, which keeps dumps small. Reading such an entry back gives artwork of the
// same length but filled with zeros, not the original bytes.
json bytesToJSON(const SharedBytes& bytes) {
  if (!bytes) return nullptr;
  return {{"size", bytes->size()}};
}

json itemToJSON(const MediaItem& item) {
  json j = json::object();
  if (!item.identifier.empty()) j["id"] = item.identifier;
  if (item.title) j["title"] = *item.title;
  if (item.artist) j["artist"] = *item.artist;
  if (item.album) j["album"] = *item.album;
  if (item.duration) j["duration"] = *item.duration;
  if (item.artwork) j["artwork"] = bytesToJSON(item.artwork);
  return j;
}

}  // namespace

// Builds the object tree recursively. Throws `std::invalid_argument` for malformed "$date" or
// "$data" values and for JSON kinds with no counterpart.
Ref<objc::NSObject> propertyListFromJSON(const json& v) {
  switch (v.type()) {
    // A null object rather than a null pointer, so that arrays and dictionaries can hold it as an
    // element.
    case json::value_t::null: return objc::null();
    case json::value_t::boolean: return objc::boolean(v.get<bool>());
    case json::value_t::number_integer: return objc::number(v.get<int64_t>());
    case json::value_t::number_unsigned:
      // Values above 9223372036854775807 do not fit a signed 64-bit integer and become a double,
      // which keeps the magnitude but may round the last digits.
      if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return objc::number(v.get<double>());
      return objc::number(static_cast<int64_t>(v.get<uint64_t>()));
    case json::value_t::number_float: return objc::number(v.get<double>());
    case json::value_t::string: return objc::string(v.get<std::string>());
    case json::value_t::array: {
      auto a = objc::array();
      for (const auto& e : v) a->addObject(propertyListFromJSON(e));
      return a;
    }
    case json::value_t::object: {
      // A tag counts only when it is the sole key, so an ordinary dictionary that has "$date"
      // among other keys stays a dictionary.
      if (v.size() == 1 && v.contains("$date")) return objc::date({numberOf(v["$date"], "$date")});
      if (v.size() == 1 && v.contains("$data")) {
        if (!v["$data"].is_string()) bad("\"$data\" must be Base64 text");
        auto bytes = foundation::Base64::decode(v["$data"].get<std::string>());
        if (!bytes) bad("\"$data\" is not valid Base64");
        return objc::data(std::move(*bytes));
      }
      auto d = objc::make<objc::NSDictionary>();
      for (const auto& [key, value] : v.items()) d->setObject(propertyListFromJSON(value), key);
      return d;
    }
    default: bad("unsupported JSON value");
  }
}

// The reverse of `propertyListFromJSON`. A null pointer and a null object both become JSON null,
// so an unset `infoPlist` can be passed straight in.
json propertyListToJSON(const objc::NSObject* value) {
  if (!value || objc::as<objc::NSNull>(value)) return nullptr;
  if (auto* s = objc::as<objc::NSString>(value)) return s->value();
  if (auto* n = objc::as<objc::NSNumber>(value)) {
    // The kind decides the JSON type, which keeps true apart from 1 and 1.0 apart from 1 when the
    // value is read back.
    switch (n->kind()) {
      case objc::NSNumber::Kind::Boolean: return n->boolValue();
      case objc::NSNumber::Kind::Integer: return n->int64Value();
      case objc::NSNumber::Kind::Real: return n->doubleValue();
    }
  }
  if (auto* d = objc::as<objc::NSData>(value)) return {{"$data", foundation::Base64::encode(d->bytes())}};
  if (auto* d = objc::as<objc::NSDate>(value)) return {{"$date", d->date().timeIntervalSinceReferenceDate}};
  if (auto* a = objc::as<objc::NSArray>(value)) {
    json list = json::array();
    for (const auto& e : a->objects()) list.push_back(propertyListToJSON(e.get()));
    return list;
  }
  if (auto* d = objc::as<objc::NSDictionary>(value)) {
    json object = json::object();
    for (const auto& [k, v] : d->entries()) {
      auto key = objc::stringValue(k.get());
      // JSON keys must be strings, so a key without a string value is written as its description.
      // Should two keys give the same text, the later one replaces the earlier.
      object[key ? *key : k->description()] = propertyListToJSON(v.get());
    }
    return object;
  }
  // One way only: reading this back gives a dictionary with an "$object" entry, not the original
  // object.
  return {{"$object", value->description()}};
}

// Works in two phases: it decodes every section into locals, where any mistake throws, and only
// then changes the world. A section that is absent leaves that part of the world as it is.
void MediaWorld::applyScenario(const json& scenario) {
  object(scenario, "a scenario");
  static const auto& known = *new std::set<std::string>{
      "applications", "systemClient", "clients", "functions", "runtime", "suppressNotifications"};
  for (const auto& [key, value] : scenario.items()) {
    if (!known.count(key)) bad("unknown scenario key \"" + key + "\"");
  }
  // Parse everything first, so that malformed input changes nothing.
  std::vector<MediaApplication> apps;
  if (const json* list = member(scenario, "applications")) {
    if (!list->is_array()) bad("\"applications\" must be an array");
    std::set<int32_t> seen;
    for (const auto& a : *list) {
      apps.push_back(applicationFrom(a));
      int32_t pid = apps.back().pid;
      // `seen` catches a pid used twice in this scenario, `application(pid)` one already in the
      // world. Pid 0 skips both checks and may appear more than once; negative pids are refused.
      if (pid < 0 || (pid != 0 && (!seen.insert(pid).second || application(pid)))) {
        bad("pid " + std::to_string(pid) + " is taken or invalid");
      }
    }
  }
  // The outer optional says whether the key was given, the inner one what it holds. No key leaves
  // the system client alone, null passes on an empty value, and a number passes on that pid.
  std::optional<std::optional<int32_t>> client;
  if (const json* c = member(scenario, "systemClient")) {
    client = c->is_null() ? std::optional<int32_t>() : std::optional<int32_t>(pidOf(*c));
  }
  std::optional<std::optional<std::vector<MediaClientSpec>>> clients;
  if (const json* c = member(scenario, "clients")) {
    clients = c->is_null() ? std::optional<std::vector<MediaClientSpec>>() : std::optional(clientsFrom(*c));
  }
  std::map<std::string, FunctionBehaviour> functions;
  if (const json* f = member(scenario, "functions")) {
    for (const auto& [name, b] : object(*f, "\"functions\"").items()) {
      checkFunctionName(name);
      functions[name] = behaviourFrom(b);
    }
  }
  std::vector<RuntimeFault> faults;
  if (const json* r = member(scenario, "runtime")) {
    if (!r->is_array()) bad("\"runtime\" must be an array");
    for (const auto& f : *r) faults.push_back(faultFrom(f));
  }
  std::optional<std::set<std::string>> suppressed;
  if (const json* s = member(scenario, "suppressNotifications")) {
    if (!s->is_array()) bad("\"suppressNotifications\" must be an array");
    // Creates the set even for an empty array, so [] replaces the earlier suppressions with none,
    // while a missing key keeps them.
    suppressed.emplace();
    for (const auto& n : *s) {
      if (!n.is_string()) bad("notification names must be strings");
      suppressed->insert(n.get<std::string>());
    }
  }

  {
    // The block ends the lock before the calls below. `std::mutex` is not recursive, so a member
    // function that locks it would hang if it were still held.
    std::lock_guard lock(impl_->mutex);
    if (suppressed) impl_->suppressed = *suppressed;
  }
  // Suppressions and behaviours are in place before the first launch, so they already apply to
  // whatever the launches set off. The clients come after the launches, because they may name pids
  // that this scenario has just added.
  for (auto& [name, b] : functions) setFunctionBehaviour(name, b);
  for (auto& app : apps) launch(std::move(app));
  if (client) setSystemClient(*client);
  if (clients) setClients(*clients);
  for (auto& f : faults) applyRuntimeFault(std::move(f));
}

json MediaWorld::state() {
  // Held for the whole dump, so that it shows one moment, and because `position` and `info` expect
  // the mutex to be held.
  std::lock_guard lock(impl_->mutex);
  json apps = json::array();
  for (auto& record : impl_->apps) {
    const MediaApplication& a = record.app;
    // "terminated" comes from the running application object, not from the `terminated` field the
    // scenario filled in. A missing bundle URL is written as an empty string, a missing bundle
    // identifier as null.
    json j = {{"pid", a.pid},
              {"bundleIdentifier", a.bundleIdentifier ? json(*a.bundleIdentifier) : json(nullptr)},
              {"bundleURL", a.bundleURL.value_or("")},
              {"name", a.name},
              {"terminated", record.running->isTerminated()},
              {"infoPlist", propertyListToJSON(a.infoPlist.get())}};
    if (a.parentBundleIdentifier) j["parentBundleIdentifier"] = *a.parentBundleIdentifier;
    if (a.clientDisplayName) j["clientDisplayName"] = *a.clientDisplayName;
    if (a.systemMediaApplication) j["systemMediaApplication"] = true;
    if (a.systemPodcastsApplication) j["systemPodcastsApplication"] = true;
    if (a.systemBooksApplication) j["systemBooksApplication"] = true;
    if (a.player) {
      const MediaPlayer& p = *a.player;
      json items = json::array();
      for (const auto& item : p.items) items.push_back(itemToJSON(item));
      // "elapsed" is the stored value and "position" the one worked out for this moment. The info
      // is requested without artwork data, which would otherwise swell the dump.
      json player = {{"state", p.playbackState},
                     {"items", items},
                     {"current", p.current ? json(*p.current) : json(nullptr)},
                     {"elapsed", p.elapsed},
                     {"position", impl_->position(p)},
                     {"rate", p.playingRate},
                     {"keepsRateWhenPaused", p.keepsRateWhenPaused},
                     {"queueFault", queueFaultName(p.queueFault)},
                     {"info", propertyListToJSON(impl_->info(p, false).get())}};
      if (p.supportedCommands) {
        json commands = json::array();
        for (const auto& c : *p.supportedCommands)
          commands.push_back({{"command", c.command}, {"enabled", c.enabled}});
        player["commands"] = commands;
      } else {
        player["commands"] = nullptr;
      }
      // Repeats the size of the playing item's artwork at player level, so a reader need not look
      // it up through "current".
      if (const MediaItem* item = p.playingItem(); item && item->artwork)
        player["artwork"] = bytesToJSON(item->artwork);
      j["player"] = player;
    }
    apps.push_back(j);
  }
  json functions = json::object();
  // Lists only functions that have an entry in `behaviours`; one that is not listed has the
  // default behaviour.
  for (const auto& [name, b] : impl_->behaviours) {
    functions[name] = {{"delay", b.delay.count()},
                       {"artworkDelay", b.artworkDelay.count()},
                       {"never", b.neverReplies},
                       {"returnsFalse", b.returnsFalse},
                       {"null", b.answersNull}};
  }
  // This is a report, not a scenario: its top level and its players carry keys that
  // `applyScenario` refuses, such as "notificationsRegistered" and "position". The client list,
  // the suppressed notifications and the run-time changes are not included.
  return {{"applications", apps},
          {"systemClient", impl_->systemClient ? json(*impl_->systemClient) : json(nullptr)},
          {"notificationsRegistered", impl_->registered},
          {"functions", functions}};
}

}  // namespace oxmere::platform::media
