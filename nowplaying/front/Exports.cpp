// The library's only exported symbols; everything else is hidden by the build. The
// process's runtime is built here and nowhere else: the one place the library takes
// the process's standard output, its exit, the framework next to the library, and the
// shared workspace and notification centre.
#include <unistd.h>

#include <cstdlib>

#include "nowplaying/front/NowPlaying.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/workspace/NotificationCenter.h"
#include "platform/workspace/Workspace.h"

#define OXMERE_EXPORT extern "C" __attribute__((visibility("default")))

namespace oxmere::nowplaying {

namespace {

NowPlayingRuntime& processRuntime() {
  // Never destroyed: framework replies and lines may still come while the process exits.
  static auto* const output = new DescriptorOutput(STDOUT_FILENO);
  static auto* const runtime = new NowPlayingRuntime({
      .scheduler = platform::dispatch::Scheduler::system(),
      .output = [](const nlohmann::json& object,
                   std::span<const Base64Entry> base64) { output->write(object, base64); },
      // At once, also while a framework read is under way on another thread.
      .exit = [](int status) { std::_Exit(status); },
      .framework = MediaRemoteBinding::open(MediaRemoteBinding::frameworkPath()),
      .workspace = platform::workspace::Workspace::shared(),
      .notifications = platform::workspace::NotificationCenter::defaultCenter(),
  });
  return *runtime;
}

}  // namespace

OXMERE_EXPORT void oxmere_now_playing_get() { oxmereNowPlayingGet(processRuntime()); }
OXMERE_EXPORT void oxmere_now_playing_watch() { oxmereNowPlayingWatch(processRuntime()); }
OXMERE_EXPORT void oxmere_now_playing_watch_all() { oxmereNowPlayingWatchAll(processRuntime()); }

}  // namespace oxmere::nowplaying
