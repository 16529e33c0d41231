// End-to-end runs of the command paths through the host process and the simulated media
// world: which player a transport command reaches, what the world receives, and what
// the host answers.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "tests/tools/nowplaying/HostWorld.h"

namespace {

using namespace nowplaying_test;
using json = nlohmann::json;

// Checks that transport commands reach a player only when the context they quote is still current
// and the player may be addressed. Each test builds a World from a JSON scenario, starts a Host
// against it, takes the playbackRevision from a published line and quotes it in "validate" or
// "play" lines. The host's answers are then compared with the commands the world recorded. Tests
// that need a stale context change the world while its notifications are suppressed, so the host's
// last publication is out of date.
const std::string musicBundle = "com.apple.Music";
// It consists of digits and hyphens only, so it still compares equal after the host has put the
// request into upper case.
const std::string R = "11111111-2222-3333-4444-555555555555";

// Every framework notification the world can post: suppressed, no read is triggered.
const json allNotifications = {"kMRMediaRemotePlayerNowPlayingInfoDidChangeNotification",
                               "kMRMediaRemoteNowPlayingInfoDidChangeNotification",
                               "kMRMediaRemotePlayerPlaybackStateDidChangeNotification",
                               "kMRMediaRemotePlayerIsPlayingDidChangeNotification",
                               "kMRMediaRemoteNowPlayingApplicationIsPlayingDidChangeNotification",
                               "kMRMediaRemoteNowPlayingPlaybackQueueDidChangeNotification",
                               "kMRMediaRemoteNowPlayingApplicationDidChangeNotification",
                               "kMRMediaRemoteNowPlayingPlayerStateDidChange",
                               "kMRMediaRemoteNowPlayingApplicationClientStateDidChange"};

// A player showing the first of its items. The tests below meet four of the command numbers: 1 for
// toggle while playing, 4 for next, 5 for previous and 24 for seek.
json player(json items, const std::string& state = "playing") {
  return {{"state", state},
          {"items", std::move(items)},
          {"current", 0},
          {"rate", 1.0},
          {"commands", {0, 1, 2, 4, 5, 24, 131}}};
}

json items(std::initializer_list<std::pair<const char*, const char*>> list) {
  json out = json::array();
  for (const auto& [id, title] : list) {
    json item = {{"title", title}};
    // An empty id leaves the key out altogether instead of storing an empty string, so {"",
    // "Next"} becomes an item with a title and no identifier.
    if (*id) item["id"] = id;
    out.push_back(item);
  }
  return out;
}

// The system's music application (501), the system client, playing `list`.
json systemMusic(json list, json playerExtra = json::object()) {
  json p = player(std::move(list));
  // update replaces whole top-level values, so an extra "commands" would take the place of the
  // default list and not be merged with it.
  p.update(playerExtra);
  return {{"applications",
           {{{"pid", 501},
             {"bundleIdentifier", musicBundle},
             {"name", "Music"},
             {"systemMediaApplication", true},
             {"player", p}}}},
          {"systemClient", 501}};
}

// The host writes different kinds of line to one stream, and these predicates tell them apart by a
// key that the kind carries. Checking for an object first keeps the null that stands for no line
// from matching.
bool isNowPlaying(const json& o) { return o.is_object() && o.contains("sources"); }
bool isSent(const json& o) { return o.is_object() && o.contains("sent"); }
bool isValidation(const json& o) { return o.is_object() && o.contains("validationRequest"); }

// The host answers a transport line for the quoted context.
json transport(Host& host, int pid, const std::string& revision, const std::string& command) {
  // The command may carry an argument, as in "seek 30", since it is simply the rest of the line.
  // The answer is returned whole, so a caller can compare it exactly and notice additional keys.
  host.send("play " + std::to_string(pid) + " " + revision + " " + command + "\n");
  return host.lineWhere(isSent);
}

bool validate(Host& host, int pid, const std::string& revision) {
  host.send("validate " + R + " " + std::to_string(pid) + " " + revision + "\n");
  // A missing validationOK counts as false. If no answer comes at all, lineWhere gives null and
  // value throws on it, so a silent host is not mistaken for a refusal.
  return host.lineWhere(isValidation).value("validationOK", false);
}

// A stale revision is refused and sends nothing; the current one goes out.
TEST(CommandEndToEnd, TransportReachesOnlyTheValidatedPlayer) {
  World world(systemMusic(items({{"A", "One"}, {"B", "Two"}, {"C", "Three"}})));
  Host host(world, "watch");
  json first = host.lineWhere([](const json& o) { return o.contains("playbackRevision"); });
  ASSERT_TRUE(first.is_object());
  const std::string revision = first["playbackRevision"];
  // Well formed but not the published revision, so a refusal comes from the comparison and not
  // from a parsing error.
  const std::string stale = "00000000-0000-0000-0000-000000000001";

  host.send("validate 11111111-2222-3333-4444-555555555555 501 " + revision + "\n");
  json valid = host.lineWhere([](const json& o) { return o.contains("validationRequest"); });
  EXPECT_EQ(valid["validationRequest"], "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(valid["validationOK"], true);
  host.send("validate 11111111-2222-3333-4444-555555555555 501 " + stale + "\n");
  EXPECT_EQ(host.lineWhere([](const json& o) { return o.contains("validationRequest"); })["validationOK"],
            false);

  host.send("play 501 " + stale + " next\n");
  EXPECT_EQ(host.lineWhere([](const json& o) { return o.contains("sent"); })["sent"], false);
  // The world's own record is checked as well as the answer, because a host could answer false and
  // still have sent the command.
  EXPECT_EQ(commandCount(world, 4), 0);

  host.send("play 501 " + revision + " next\n");
  EXPECT_EQ(host.lineWhere([](const json& o) { return o.contains("sent"); })["sent"], true);
  EXPECT_EQ(commandCount(world, 4), 1);
}

TEST(CommandEndToEnd, TrackChangeSinceThePublicationIsRefusedByTheFreshRead) {
  json scenario = systemMusic(items({{"A", "One"}, {"B", "Two"}}));
  // The world changes without telling the host, so its knowledge goes stale and only a fresh read
  // can reveal the new track.
  scenario["suppressNotifications"] = allNotifications;
  World world(scenario);
  Host host(world, "watch");
  json shown = host.lineWhere([](const json& o) { return o.contains("playbackRevision"); });
  ASSERT_TRUE(shown.is_object());
  const std::string revision = shown["playbackRevision"];
  // Shows that this context is accepted before the change. Otherwise the later refusal could have
  // some other cause.
  ASSERT_TRUE(validate(host, 501, revision)) << "the context is current before the change";

  ASSERT_EQ(
      world.request({{"command", "track"}, {"pid", 501}, {"track", {{"id", "B"}, {"title", "Two"}}}})["ok"],
      true);
  // Half a second without a line confirms that the suppression works. A publication here would
  // mean that the host had learned of the change before it was asked.
  ASSERT_TRUE(host.line(0.5).is_null()) << "no publication: the host still holds the old context";

  EXPECT_FALSE(validate(host, 501, revision));
  for (const char* command : {"next", "toggle", "seek 30"}) {
    EXPECT_EQ(transport(host, 501, revision, command), json({{"sent", false}})) << command;
  }
  EXPECT_EQ(world.commands(), json::array()) << "nothing reached the player";
}

TEST(CommandEndToEnd, OtherPlayerIsCommandedOnlyWhileItIsTheSystemClient) {
  // The system client, 501, is paused while 610 is playing. The host therefore shows 610, although
  // 501 is the one that commands would reach.
  json scenario = {{"applications",
                    {{{"pid", 501},
                      {"bundleIdentifier", musicBundle},
                      {"name", "Music"},
                      {"systemMediaApplication", true},
                      {"player", player(items({{"M", "Paused Song"}}), "paused")}},
                     {{"pid", 610},
                      {"bundleIdentifier", "org.example.browser"},
                      {"name", "Browser"},
                      {"player", player(items({{"V1", "A Video"}, {"V2", "Next Video"}}))}}}},
                   {"systemClient", 501}};
  World world(scenario);
  Host host(world, "watch-all");
  json shown = host.lineWhere(isNowPlaying);
  ASSERT_EQ(shown["pid"], 610);
  EXPECT_EQ(shown["canSendCommandsDirectly"], false);
  const std::string revision = shown["playbackRevision"];
  EXPECT_EQ(transport(host, 610, revision, "next"), json({{"sent", false}}));
  EXPECT_EQ(world.commands(), json::array());

  // Once it is the system client, the same context reaches it.
  ASSERT_EQ(world.request({{"command", "client"}, {"pid", 610}})["ok"], true);
  // Waits for the flag to turn true, since that is what the change of client alters. The revision
  // stays the same because the track did not change.
  json current = host.lineWhere([](const json& o) { return o.value("canSendCommandsDirectly", false); });
  ASSERT_TRUE(current.is_object());
  EXPECT_EQ(current["playbackRevision"], revision);
  EXPECT_EQ(transport(host, 610, revision, "next"), json({{"sent", true}}));
  json log = world.commands();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["command"], 4);
  EXPECT_EQ(log[0]["pid"], 610);

  // The system client moves on unannounced: the shown player still quotes a valid
  // context, but it is no longer the current client when the command goes out.
  json next = host.lineWhere([](const json& o) { return o.value("itemIdentifier", "") == "V2"; });
  ASSERT_TRUE(next.is_object());
  ASSERT_EQ(world.request(
                {{"command", "scenario"}, {"scenario", {{"suppressNotifications", allNotifications}}}})["ok"],
            true);
  ASSERT_EQ(world.request({{"command", "client"}, {"pid", 501}})["ok"], true);
  ASSERT_TRUE(host.line(0.5).is_null());
  EXPECT_EQ(transport(host, 610, next["playbackRevision"], "next"), json({{"sent", false}}));
  // Still the single command from before, so the refused one was not recorded for either player.
  EXPECT_EQ(world.commands().size(), 1u);
}

TEST(CommandEndToEnd, SystemMediaTrackWithoutItemIdentifierIsNotCommanded) {
  World world(systemMusic(items({{"", "No Identifier"}})));
  Host host(world, "watch");
  json shown = host.lineWhere(isNowPlaying);
  ASSERT_TRUE(shown.contains("playbackRevision"));
  EXPECT_FALSE(shown.contains("itemIdentifier"));
  // The player is the system client here too; what it lacks is an identifier to name the item a
  // command is meant for.
  EXPECT_EQ(shown["canSendCommandsDirectly"], false);
  const std::string revision = shown["playbackRevision"];
  EXPECT_TRUE(validate(host, 501, revision)) << "the context is current; only sending refuses";
  EXPECT_EQ(transport(host, 501, revision, "next"), json({{"sent", false}}));
  EXPECT_EQ(world.commands(), json::array());
}

// An ordinary player is addressed as the system's current client, so it needs no
// item identifier: the flag says so and every transport command goes out.
TEST(CommandEndToEnd, CurrentOrdinaryPlayerWithoutItemIdentifierIsCommanded) {
  json accepting = player(items({{"", "No Identifier"}, {"", "Next"}}));
  // With commands taking effect, the first "next" would change the track and the revision quoted
  // by the remaining rows would be refused.
  accepting["commandsTakeEffect"] = false;  // the same track stays shown throughout
  // No systemMediaApplication flag is set, which makes this an ordinary player, in contrast to the
  // test above with the same kind of item.
  json scenario = {{"applications",
                    {{{"pid", 610},
                      {"bundleIdentifier", "org.example.player"},
                      {"name", "Player"},
                      {"category", "public.app-category.music"},
                      {"player", accepting}}}},
                   {"systemClient", 610}};
  World world(scenario);
  Host host(world, "watch");
  json shown = host.lineWhere(isNowPlaying);
  ASSERT_EQ(shown["pid"], 610);
  EXPECT_FALSE(shown.contains("itemIdentifier"));
  EXPECT_EQ(shown["canSendCommandsDirectly"], true);
  const std::string revision = shown["playbackRevision"];

  const struct {
    const char* line;
    int command;
  } table[] = {{"next", 4}, {"previous", 5}, {"toggle", 1}, {"seek 30", 24}};
  for (const auto& row : table) {
    EXPECT_EQ(transport(host, 610, revision, row.line), json({{"sent", true}})) << row.line;
  }
  json log = world.commands();
  // Has to hold before the loop, which uses one index for both the log and the table.
  ASSERT_EQ(log.size(), std::size(table));
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["command"], table[i].command) << table[i].line;
    EXPECT_EQ(log[i]["pid"], 610);
    // The item has no identifier, so the option must be absent and not sent with an empty value.
    EXPECT_FALSE(log[i]["options"].contains("kMRMediaRemoteOptionNowPlayingContentItemID"));
  }
}

TEST(CommandEndToEnd, SentFollowsThePlayersReply) {
  // Replies are keyed by command number. Of the four, only the one for command 5 has both status 0
  // and a results array with something in it, and it is the only row expected to count as sent.
  const json reply = {{"4", {{"status", 0}, {"results", json::array()}}},
                      {"5", {{"status", 0}, {"results", {3, 0}}}},
                      {"24", {{"status", 1}, {"results", {0}}}},
                      {"1", {{"status", 0}, {"results", nullptr}}}};
  World world(
      systemMusic(items({{"A", "One"}, {"B", "Two"}}), {{"replies", reply}, {"commandsTakeEffect", false}}));
  Host host(world, "watch");
  json shown = host.lineWhere(isNowPlaying);
  // The player is playing and can be paused, which is why "toggle" is expected to arrive as
  // command 1.
  ASSERT_EQ(shown["canPause"], true);
  const std::string revision = shown["playbackRevision"];
  const struct {
    const char* line;
    int command;
    bool sent;
  } table[] = {
      {"next", 4, false},      // status 0, []
      {"previous", 5, true},   // status 0, [3, 0]
      {"seek 10", 24, false},  // status 1
      {"toggle", 1, false},    // a playing player is paused; no array
  };
  for (const auto& row : table) {
    EXPECT_EQ(transport(host, 501, revision, row.line), json({{"sent", row.sent}})) << row.line;
    // The count is 1 even where sent is false: these commands did go out, and the answer reports
    // the player's reply, not the attempt.
    EXPECT_EQ(commandCount(world, row.command), 1) << row.line << " reached the player";
  }
}

TEST(CommandEndToEnd, SeekCarriesThePositionInSeconds) {
  World world(systemMusic(items({{"A", "One"}})));
  Host host(world, "watch");
  json shown = host.lineWhere(isNowPlaying);
  EXPECT_EQ(shown["canSeek"], true);
  EXPECT_EQ(transport(host, 501, shown["playbackRevision"], "seek 42.5"), json({{"sent", true}}));
  json log = world.commands();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["command"], 24);
  // The whole options object is compared, so the position must arrive as the number 42.5 and the
  // item quoted must be the one shown.
  EXPECT_EQ(log[0]["options"], json({{"kMRMediaRemoteOptionPlaybackPosition", 42.5},
                                     {"kMRMediaRemoteOptionNowPlayingContentItemID", "A"}}));
  json moved = host.lineWhere(isNowPlaying);
  ASSERT_TRUE(moved.is_object());
  // The player runs at rate 1.0, so its position may have moved on a little by the time it is
  // published. One second of tolerance allows for that.
  EXPECT_NEAR(moved.value("kMRMediaRemoteNowPlayingInfoElapsedTime", 0.0), 42.5, 1.0);
}

TEST(CommandEndToEnd, SeekWithoutThePositionOptionSendsNothing) {
  for (const char* framework : {NO_POSITION_OPTION_FRAMEWORK, NULL_POSITION_OPTION_FRAMEWORK}) {
    SCOPED_TRACE(framework);
    World world(systemMusic(items({{"A", "One"}, {"B", "Two"}}), {{"commandsTakeEffect", false}}));
    // The environment variable makes the host load a framework variant in place of the usual one,
    // so the same scenario runs without a usable position option.
    Host host(world, "watch", {std::string("OXMERE_MEDIAREMOTE_PATH=") + framework});
    json shown = host.lineWhere(isNowPlaying);
    ASSERT_TRUE(shown.is_object());
    // The player itself still lists command 24, so the flag has to take the framework into account
    // and not just the player's commands.
    EXPECT_EQ(shown["canSeek"], false);
    const std::string revision = shown["playbackRevision"];
    EXPECT_EQ(transport(host, 501, revision, "seek 42.5"), json({{"sent", false}}));
    EXPECT_EQ(commandCount(world, 24), 0);
    // The refused seek must not have spoiled the context: the same revision is still good for
    // "next".
    EXPECT_EQ(transport(host, 501, revision, "next"), json({{"sent", true}}))
        << "other commands still go out";
  }
}

TEST(CommandEndToEnd, ValidateEchoesTheRequestInUpperCase) {
  World world(systemMusic(items({{"A", "One"}})));
  Host host(world, "watch");
  json shown = host.lineWhere(isNowPlaying);
  std::string revision = shown["playbackRevision"];
  std::string lower = revision;
  // tolower is undefined for negative values other than EOF, hence the detour through unsigned
  // char. The lower-case copy shows that revisions are compared without regard to case.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  host.send("validate aaaabbbb-cccc-dddd-eeee-ffff00001111 501 " + lower + "\n");
  json valid = host.lineWhere(isValidation);
  EXPECT_EQ(valid,
            json({{"validationRequest", "AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111"}, {"validationOK", true}}));
  // The revision is current but belongs to 501, so the pid must be checked together with it.
  EXPECT_FALSE(validate(host, 502, revision)) << "the current revision under another pid";
  EXPECT_EQ(world.commands(), json::array()) << "validation sends nothing";
}

TEST(CommandEndToEnd, SourceStopsTheQueueAndRepublishesAtOnce) {
  World world(systemMusic(items({{"A", "One"}, {"B", "Two"}, {"C", "Three"}})));
  Host host(world, "watch");
  json shown = host.lineWhere(isNowPlaying);
  ASSERT_TRUE(shown.is_object());
  host.send("queue-stop\n");
  // This request serves as a marker. The very next line must be its answer, so any output caused
  // by queue-stop would show up in its place.
  host.send("validate " + R + " 501 " + shown["playbackRevision"].get<std::string>() + "\n");
  EXPECT_TRUE(isValidation(host.line())) << "stopping an unobserved queue writes nothing";

  // Matches a queue answer for this request. value falls back to an empty string on lines without
  // the key, so other objects are passed over.
  const auto forR = [](const json& o) { return o.value("queueRequest", "") == R; };
  host.send("queue " + R + "\n");
  ASSERT_TRUE(host.lineWhere(forR).is_object());
  // While observed, a queue change is published again.
  const json post = {{"command", "post"},
                     {"name", "kMRMediaRemoteNowPlayingPlaybackQueueDidChangeNotification"}};
  ASSERT_EQ(world.request(post)["posted"], true);
  ASSERT_TRUE(host.lineWhere(forR).is_object());

  // The number of notifications is noted before the command. If it is unchanged afterwards, the
  // new publication was caused by the source line itself.
  const size_t posted = world.request({{"command", "notifications"}})["notifications"].size();
  host.send("source 501 " + b64(musicBundle) + "\n");
  json fresh = host.lineWhere(isNowPlaying);
  ASSERT_TRUE(fresh.is_object());
  EXPECT_EQ(fresh["selectedPID"], 501);
  EXPECT_EQ(fresh["kMRMediaRemoteNowPlayingInfoTitle"], "One");
  EXPECT_EQ(world.request({{"command", "notifications"}})["notifications"].size(), posted)
      << "published without any notification";

  // The same notification brought a queue line earlier in this test, so a full second without one
  // shows that the source command ended the observation.
  ASSERT_EQ(world.request(post)["posted"], true);
  EXPECT_TRUE(host.lineWhere(forR, 1.0).is_null()) << "the queue is no longer observed";
}

}  // namespace
