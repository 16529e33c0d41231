// End-to-end checks of the adapter library through real host processes: the
// nowplaying program and a perl one-liner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/RunProgram.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kMissingFramework = "/nonexistent/MediaRemote.framework/MediaRemote";
const std::string kGetUnavailable = "{\"error\":\"MRMediaRemoteGetNowPlayingInfo unavailable\"}\n";
const std::string kWatchUnavailable = "{\"error\":\"notifications unavailable\"}\n";

using testsupport::Outcome;

// Runs `argv` with the current environment changed by `overrides` (an empty value
// removes the variable), stdin at /dev/null, and collects both output streams.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overrides = {}) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!overrides.contains(text.substr(0, text.find('=')))) environment.push_back(text);
  }
  for (const auto& [name, value] : overrides) {
    if (!value.empty()) environment.push_back(name + "=" + value);
  }
  return testsupport::runProgram(argv, false, &environment);
}

const std::map<std::string, std::string> kNoFramework = {{"OXMERE_MEDIAREMOTE_PATH", kMissingFramework}};

TEST(NowPlayingHostTest, UnavailableFrameworkGivesOneErrorLine) {
  const struct {
    const char* mode;
    const std::string& line;
  } table[] = {{"get", kGetUnavailable}, {"watch", kWatchUnavailable}, {"watch-all", kWatchUnavailable}};
  for (const auto& row : table) {
    const Outcome outcome = run({NOWPLAYING_HOST, row.mode}, kNoFramework);
    EXPECT_EQ(outcome.status, 0) << row.mode;
    EXPECT_EQ(outcome.out, row.line) << row.mode;
    EXPECT_EQ(outcome.err, "") << row.mode << ": the library writes nothing to stderr";
  }
}

// Formatted, the library's error line goes to stderr, and the host ends when the
// library's output does (a watch runs in a child whose pipe must reach its end).
TEST(NowPlayingHostTest, FormattedModesEndWithTheLibrarysOutput) {
  const struct {
    std::vector<std::string> argv;
    const char* error;
  } table[] = {
      {{NOWPLAYING_HOST, "--format", "{title}", "get"}, "MRMediaRemoteGetNowPlayingInfo unavailable"},
      {{NOWPLAYING_HOST, "--format", "{title}", "watch"}, "notifications unavailable"},
      {{NOWPLAYING_HOST, "--format", "json", "watch-all"}, "notifications unavailable"},
  };
  for (const auto& row : table) {
    const Outcome outcome = run(row.argv, kNoFramework);
    EXPECT_EQ(outcome.status, 0) << row.argv[3];
    EXPECT_EQ(outcome.out, "") << row.argv[3];
    EXPECT_EQ(outcome.err, "nowplaying: " + std::string(row.error) + "\n") << row.argv[3];
  }
}

// A command whose watch cannot start reports the watch's error and is not sent.
TEST(NowPlayingHostTest, CommandWithoutTheFrameworkReportsItsError) {
  const Outcome outcome = run({NOWPLAYING_HOST, "next"}, kNoFramework);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "nowplaying: notifications unavailable\n");
}

TEST(NowPlayingHostTest, UsageErrors) {
  for (const std::vector<std::string>& argv : {std::vector<std::string>{NOWPLAYING_HOST},
                                               {NOWPLAYING_HOST, "stop"},
                                               {NOWPLAYING_HOST, "seek"},
                                               {NOWPLAYING_HOST, "next", "now"},
                                               {NOWPLAYING_HOST, "--player", "mpv", "get"},
                                               {NOWPLAYING_HOST, "--text", "{title}", "get"},
                                               {NOWPLAYING_HOST, "--format", "{title}", "next"},
                                               {NOWPLAYING_HOST, "get", "watch"},
                                               {NOWPLAYING_HOST, ""},
                                               {NOWPLAYING_HOST, "GET"}}) {
    const Outcome outcome = run(argv, kNoFramework);
    EXPECT_EQ(outcome.status, 2) << argv.size();
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("usage: nowplaying get|watch|watch-all"), std::string::npos);
  }
}

TEST(NowPlayingHostTest, LibraryExportsExactlyTheThreeEntryPoints) {
  const Outcome outcome = run({"/usr/bin/nm", "-D", "--defined-only", NOWPLAYING_LIBRARY});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::set<std::string> names;
  std::istringstream lines(outcome.out);
  for (std::string address, type, name; lines >> address >> type >> name;) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"oxmere_now_playing_get", "oxmere_now_playing_watch",
                                          "oxmere_now_playing_watch_all"}));
}

// The host from the documentation: perl's DynaLoader installs the export as a sub.
std::string perlHost(const std::string& library, const std::string& symbol) {
  return "use DynaLoader; my $l = DynaLoader::dl_load_file(\"" + library +
         "\", 0) or die DynaLoader::dl_error(); my $s = DynaLoader::dl_find_symbol($l, \"" + symbol +
         "\") or die DynaLoader::dl_error(); DynaLoader::dl_install_xsub(\"main::now_playing\", $s); "
         "now_playing();";
}

TEST(NowPlayingHostTest, PerlOneLinerHostsTheLibrary) {
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "perl is not installed";
  auto environment = kNoFramework;
#ifdef NOWPLAYING_SANITIZER_RUNTIME
  // perl is not built with the sanitizer: its runtime goes first, and what perl
  // itself still holds at exit is not this library's leak.
  environment["LD_PRELOAD"] = NOWPLAYING_SANITIZER_RUNTIME;
  const char* options = std::getenv("ASAN_OPTIONS");
  environment["ASAN_OPTIONS"] = std::string(options ? options : "") + ":detect_leaks=0";
#endif
  const Outcome get =
      run({"/usr/bin/perl", "-e", perlHost(NOWPLAYING_LIBRARY, "oxmere_now_playing_get")}, environment);
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, kGetUnavailable);
  const Outcome watch =
      run({"/usr/bin/perl", "-e", perlHost(NOWPLAYING_LIBRARY, "oxmere_now_playing_watch")}, environment);
  EXPECT_EQ(watch.status, 0) << watch.err;
  EXPECT_EQ(watch.out, kWatchUnavailable);
}

// An installed layout in a scratch directory: bin/nowplaying, lib/the library, and
// lib/MediaRemote.framework/MediaRemote. The loader's trace shows which framework
// file the library opened.
TEST(NowPlayingHostTest, FrameworkIsFoundNextToTheLibrary) {
  const fs::path root = fs::temp_directory_path() / ("nowplaying-layout-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib/MediaRemote.framework");
  fs::copy_file(NOWPLAYING_HOST, root / "bin/nowplaying");
  fs::copy_file(NOWPLAYING_LIBRARY, root / "lib/libPerlwickNowPlaying.so");
  // The libraries it links, found beside it as in the build tree.
  for (const auto& entry : fs::directory_iterator(fs::path(NOWPLAYING_LIBRARY).parent_path()))
    if (entry.path().filename().string().starts_with("libOxmere"))
      fs::copy_file(entry.path(), root / "lib" / entry.path().filename());
  const fs::path framework = root / "lib/MediaRemote.framework/MediaRemote";
  fs::copy_file(FAKE_MEDIAREMOTE_PATH, framework);

  const Outcome installed = run({(root / "bin/nowplaying").string(), "watch"},
                                {{"OXMERE_MEDIAREMOTE_PATH", ""}, {"LD_DEBUG", "files"}});
  EXPECT_EQ(installed.status, 0);
  EXPECT_EQ(installed.out, kWatchUnavailable) << "the fake framework has no notification registration";
  EXPECT_NE(installed.err.find("file=" + framework.string()), std::string::npos) << installed.err;

  const Outcome overridden = run({(root / "bin/nowplaying").string(), "watch"},
                                 {{"OXMERE_MEDIAREMOTE_PATH", kMissingFramework}, {"LD_DEBUG", "files"}});
  EXPECT_EQ(overridden.out, kWatchUnavailable);
  EXPECT_EQ(overridden.err.find("file=" + framework.string()), std::string::npos) << overridden.err;
  EXPECT_NE(overridden.err.find("file=" + kMissingFramework), std::string::npos) << overridden.err;
  fs::remove_all(root);
}

}  // namespace
