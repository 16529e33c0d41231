// The framework as the library finds it: it loads one implementation of the
// entry points and forwards every call to it.
//
// The players of the session bus (MPRIS) unless the simulated world is asked
// for: OXMERE_MEDIA_IMPLEMENTATION=world|mpris names one outright; otherwise
// the world's own variables (OXMERE_MEDIA_WORLD, OXMERE_MEDIA_WORLD_SOCKET), or
// a process that already carries the world (tests driving it in-process),
// choose the world. The implementations live in Implementations/<name>/ beside
// this file.

#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <type_traits>

#include "platform/dispatch/Queue.h"
#include "platform/media/MediaRemote.h"

namespace {

// Asks the dynamic linker which loaded object holds this function's own address, then takes the
// directory of that object's path. An empty result means the object or its path could not be
// determined.
std::filesystem::path ownDirectory() {
  Dl_info info{};
  link_map* map = nullptr;
  // RTLD_DL_LINKMAP makes dladdr1 hand back the link map entry, whose l_name is the path the
  // object was loaded under. The main program's entry has an empty l_name, so this code linked
  // straight into an executable takes the early return as well.
  if (::dladdr1(reinterpret_cast<void*>(&ownDirectory), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
      map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
    return {};
  }
  std::error_code error;
  auto path = std::filesystem::absolute(map->l_name, error);
  // lexically_normal folds "." and ".." by text alone: /opt/x/lib/../media/a.so becomes
  // /opt/x/media/a.so, whose parent is /opt/x/media. The error_code overload above turns a failure
  // into an empty path instead of an exception.
  return error ? std::filesystem::path() : path.lexically_normal().parent_path();
}

// A variable that is present but empty counts as not set. secure_getenv also answers null when the
// process runs in secure-execution mode, such as a set-user-ID program, so the environment has no
// say there.
bool set(const char* name) {
  const char* value = ::secure_getenv(name);
  return value != nullptr && *value != '\0';
}

// Empty when the choice is not a known implementation.
std::string chosenImplementation() {
  // The explicit name is judged first and outranks the world's own variables. With "mpris" named
  // here, OXMERE_MEDIA_WORLD is not even looked at.
  if (const char* named = ::secure_getenv("OXMERE_MEDIA_IMPLEMENTATION"); named && *named) {
    std::string name = named;
    if (name == "world" || name == "mpris") return name;
    std::fprintf(stderr, "media framework: unknown OXMERE_MEDIA_IMPLEMENTATION \"%s\" (world or mpris)\n",
                 named);
    // A misspelt name does not fall back to a default. The empty string makes openImplementation()
    // give up, and the exported functions then answer as if there were no players.
    return {};
  }
  if (set("OXMERE_MEDIA_WORLD") || set("OXMERE_MEDIA_WORLD_SOCKET")) return "world";
  // RTLD_NOLOAD loads nothing: it yields a handle just when the library is already in the process.
  // That handle still counts as a reference, which dlclose gives back.
  if (void* world = ::dlopen("libOxmereMediaWorld.so", RTLD_LAZY | RTLD_NOLOAD)) {
    ::dlclose(world);
    return "world";
  }
  return "mpris";
}

// Returns null both for a rejected name and for a library that does not load. Either way a line
// has gone to stderr, and the callers carry on without an implementation.
void* openImplementation() {
  std::string name = chosenImplementation();
  if (name.empty()) return nullptr;
  auto path = (ownDirectory() / "Implementations" / name / "MediaRemote").string();
  // RTLD_NOW makes a missing symbol fail here, where the reason can be printed, instead of at the
  // first call. RTLD_LOCAL keeps the library's symbols out of the global scope, which matters
  // because it defines functions with the same names as the ones exported below.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "media framework: cannot load %s: %s\n", path.c_str(),
                 reason ? reason : "unknown error");
  }
  return handle;
}

// The function-local static makes the choice once per process, even with several threads asking at
// the same time. A null result is kept too, so a failed load is not tried again, and the handle is
// not closed.
void* implementation() {
  static void* const handle = openImplementation();
  return handle;
}

// Loading the framework loads its implementation, so that a world named in the
// environment is in place before anyone asks.
[[maybe_unused]] const bool kLoaded = (implementation(), true);

// F must be the exact function pointer type of the symbol, since dlsym gives an untyped address
// and nothing checks the cast. OXMERE_FORWARD derives both from one name to keep them in step.
template <class F>
F resolve(const char* name) {
  void* h = implementation();
  // A null can also mean that the library loaded but lacks this one symbol. Each forwarder
  // therefore falls back by itself while the others keep forwarding.
  return h ? reinterpret_cast<F>(::dlsym(h, name)) : nullptr;
}

// Forwards to the implementation's function of the same name; without one, the
// answer of a framework that knows no players.
#define OXMERE_FORWARD(name) static const auto target = resolve<name##Function>(#name)

}  // namespace

extern "C" {

#define OXMERE_EXPORT __attribute__((visibility("default")))

// The pattern of the asynchronous forwarders: the static target is looked up on the first call and
// kept. The arguments are moved only on the path that returns, so the fallback below still has
// them whole.
OXMERE_EXPORT void MRMediaRemoteGetNowPlayingInfo(MRDispatchQueue queue, MRNowPlayingInfoBlock block) {
  OXMERE_FORWARD(MRMediaRemoteGetNowPlayingInfo);
  if (target) return target(std::move(queue), std::move(block));
  // The fallback keeps the asynchronous contract by answering on the caller's queue, not inside
  // this call. With a null queue there is nowhere to answer, and the block does not run.
  if (queue) queue->async([block] { block(nullptr); });
}
OXMERE_EXPORT void MRMediaRemoteGetNowPlayingApplicationPID(MRDispatchQueue queue,
                                                            MRNowPlayingPIDBlock block) {
  OXMERE_FORWARD(MRMediaRemoteGetNowPlayingApplicationPID);
  if (target) return target(std::move(queue), std::move(block));
  // Process id 0 stands for "no application".
  if (queue) queue->async([block] { block(0); });
}
OXMERE_EXPORT void MRMediaRemoteGetNowPlayingApplicationDisplayID(MRDispatchQueue queue,
                                                                  MRNowPlayingDisplayIDBlock block) {
  OXMERE_FORWARD(MRMediaRemoteGetNowPlayingApplicationDisplayID);
  if (target) return target(std::move(queue), std::move(block));
  if (queue) queue->async([block] { block(nullptr); });
}
OXMERE_EXPORT void MRMediaRemoteGetNowPlayingApplicationIsPlaying(MRDispatchQueue queue,
                                                                  MRNowPlayingIsPlayingBlock block) {
  OXMERE_FORWARD(MRMediaRemoteGetNowPlayingApplicationIsPlaying);
  if (target) return target(std::move(queue), std::move(block));
  if (queue) queue->async([block] { block(false); });
}
OXMERE_EXPORT void MRMediaRemoteGetNowPlayingClient(MRDispatchQueue queue, MRNowPlayingClientBlock block) {
  OXMERE_FORWARD(MRMediaRemoteGetNowPlayingClient);
  if (target) return target(std::move(queue), std::move(block));
  if (queue) queue->async([block] { block(nullptr); });
}
OXMERE_EXPORT void MRMediaRemoteGetNowPlayingClients(MRDispatchQueue queue, MRNowPlayingClientsBlock block) {
  OXMERE_FORWARD(MRMediaRemoteGetNowPlayingClients);
  if (target) return target(std::move(queue), std::move(block));
  if (queue) queue->async([block] { block(nullptr); });
}
// The accessors answer directly, so their fallback is a plain return value and needs no queue.
OXMERE_EXPORT int32_t MRNowPlayingClientGetProcessIdentifier(MRObject client) {
  OXMERE_FORWARD(MRNowPlayingClientGetProcessIdentifier);
  return target ? target(client) : 0;
}
OXMERE_EXPORT MRObject MRNowPlayingClientGetDisplayName(MRObject client) {
  OXMERE_FORWARD(MRNowPlayingClientGetDisplayName);
  return target ? target(client) : nullptr;
}
OXMERE_EXPORT MRObject MRNowPlayingClientGetParentAppBundleIdentifier(MRObject client) {
  OXMERE_FORWARD(MRNowPlayingClientGetParentAppBundleIdentifier);
  return target ? target(client) : nullptr;
}
OXMERE_EXPORT void MRMediaRemoteGetNowPlayingInfoForPlayer(MRObject playerPath, bool artwork,
                                                           MRDispatchQueue queue,
                                                           MRNowPlayingInfoForPlayerBlock block) {
  OXMERE_FORWARD(MRMediaRemoteGetNowPlayingInfoForPlayer);
  if (target) return target(playerPath, artwork, std::move(queue), std::move(block));
  // Both arguments of the block are null here, so a caller has to test each before use.
  if (queue) queue->async([block] { block(nullptr, nullptr); });
}
OXMERE_EXPORT MRObject MRNowPlayingArtworkCopyImageData(MRObject artwork) {
  OXMERE_FORWARD(MRNowPlayingArtworkCopyImageData);
  return target ? target(artwork) : nullptr;
}
OXMERE_EXPORT void MRMediaRemoteGetPlaybackStateForPlayer(MRObject playerPath, MRDispatchQueue queue,
                                                          MRPlaybackStateBlock block) {
  OXMERE_FORWARD(MRMediaRemoteGetPlaybackStateForPlayer);
  if (target) return target(playerPath, std::move(queue), std::move(block));
  if (queue) queue->async([block] { block(0); });
}
OXMERE_EXPORT void MRMediaRemoteGetSupportedCommandsForPlayer(MRObject playerPath, MRDispatchQueue queue,
                                                              MRSupportedCommandsBlock block) {
  OXMERE_FORWARD(MRMediaRemoteGetSupportedCommandsForPlayer);
  if (target) return target(playerPath, std::move(queue), std::move(block));
  if (queue) queue->async([block] { block(nullptr); });
}
OXMERE_EXPORT int32_t MRMediaRemoteCommandInfoGetCommand(MRObject commandInfo) {
  OXMERE_FORWARD(MRMediaRemoteCommandInfoGetCommand);
  // The fallback is -1 here, unlike the 0 used for process ids and playback state.
  return target ? target(commandInfo) : -1;
}
OXMERE_EXPORT bool MRMediaRemoteCommandInfoGetEnabled(MRObject commandInfo) {
  OXMERE_FORWARD(MRMediaRemoteCommandInfoGetEnabled);
  return target ? target(commandInfo) : false;
}
// Without an implementation the false return is the whole answer: the block is not called, so a
// caller must not wait for it after a false.
OXMERE_EXPORT bool MRMediaRemoteSendCommandToPlayer(int32_t command, MRObject options, MRObject playerPath,
                                                    MRObject reserved, MRDispatchQueue queue,
                                                    MRSendCommandBlock block) {
  OXMERE_FORWARD(MRMediaRemoteSendCommandToPlayer);
  return target ? target(command, options, playerPath, reserved, std::move(queue), std::move(block)) : false;
}
// Nothing is reported back, so without an implementation the registration simply has no effect.
OXMERE_EXPORT void MRMediaRemoteRegisterForNowPlayingNotifications(MRDispatchQueue queue) {
  OXMERE_FORWARD(MRMediaRemoteRegisterForNowPlayingNotifications);
  if (target) target(std::move(queue));
}
// The fallback answers through the queue like the others, despite the "Sync" in the name.
OXMERE_EXPORT void MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync(MRObject request,
                                                                            MRObject playerPath,
                                                                            MRDispatchQueue queue,
                                                                            MRPlaybackQueueBlock block) {
  OXMERE_FORWARD(MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync);
  if (target) return target(request, playerPath, std::move(queue), std::move(block));
  if (queue) queue->async([block] { block(nullptr, nullptr); });
}

// A const at namespace scope has internal linkage in C++, even inside an extern "C" block. The
// explicit extern is what lets these strings be found from outside the library.
OXMERE_EXPORT extern const char* const kMRMediaRemoteOptionPlaybackPosition =
    "kMRMediaRemoteOptionPlaybackPosition";
OXMERE_EXPORT extern const char* const kMRMediaRemoteOptionNowPlayingContentItemID =
    "kMRMediaRemoteOptionNowPlayingContentItemID";
OXMERE_EXPORT extern const char* const kMRMediaRemoteOptionContentItemID =
    "kMRMediaRemoteOptionContentItemID";
OXMERE_EXPORT extern const char* const kMRMediaRemoteOptionPlaybackQueueOffset =
    "kMRMediaRemoteOptionPlaybackQueueOffset";
OXMERE_EXPORT extern const char* const kMRMediaRemotePlayerPlaybackStateDidChangeNotification =
    "kMRMediaRemotePlayerPlaybackStateDidChangeNotification";

}  // extern "C"
