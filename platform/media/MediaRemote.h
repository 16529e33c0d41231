#pragma once

// The shapes of the media framework's entry points, for callers that open the
// framework at run time (dlopen with RTLD_LAZY) and bind each name with dlsym.
// Nothing here is linked: cast the dlsym result to the matching pointer type.
//
// Conventions:
// - Objects travel as `MRObject` (a borrowed platform::objc::NSObject*): what a
//   reply block receives is valid while the block runs; retain it to keep it.
//   Results of "Get" functions are borrowed from their argument; results of
//   "Copy" functions are owned by the caller (adopt them, release when done).
// - Every reply block runs later as work of the dispatch queue passed with it,
//   never on the calling thread before the call returns.
// - Process identifiers are signed 32-bit; playback states and command statuses
//   unsigned 32-bit; Booleans are bool.
// - String constants are exported variables of type `const char* const`; look
//   the name up with dlsym and read the pointer it points to. A null value is a
//   constant that exists but is null.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/objc/NSObject.h"

namespace oxmere::platform::dispatch {
class Queue;
}

using MRObject = oxmere::platform::objc::NSObject*;
using MRDispatchQueue = std::shared_ptr<oxmere::platform::dispatch::Queue>;

// Reply blocks.
using MRNowPlayingInfoBlock = std::function<void(MRObject info)>;             // dictionary or null
using MRNowPlayingPIDBlock = std::function<void(int32_t pid)>;                // 0 when none
using MRNowPlayingDisplayIDBlock = std::function<void(MRObject identifier)>;  // string or null
using MRNowPlayingIsPlayingBlock = std::function<void(bool isPlaying)>;
using MRNowPlayingClientBlock = std::function<void(MRObject client)>;    // client or null
using MRNowPlayingClientsBlock = std::function<void(MRObject clients)>;  // array of clients or null
using MRNowPlayingInfoForPlayerBlock =
    std::function<void(MRObject info, MRObject artwork)>;                 // each may be null
using MRPlaybackStateBlock = std::function<void(uint32_t state)>;         // 1 playing; 2, 3, 4 not
using MRSupportedCommandsBlock = std::function<void(MRObject commands)>;  // array of command infos or null
using MRSendCommandBlock =
    std::function<void(uint32_t status, MRObject results)>;                        // array of numbers or null
using MRPlaybackQueueBlock = std::function<void(MRObject queue, MRObject error)>;  // each may be null

extern "C" {

typedef void (*MRMediaRemoteGetNowPlayingInfoFunction)(MRDispatchQueue queue, MRNowPlayingInfoBlock block);
typedef void (*MRMediaRemoteGetNowPlayingApplicationPIDFunction)(MRDispatchQueue queue,
                                                                 MRNowPlayingPIDBlock block);
typedef void (*MRMediaRemoteGetNowPlayingApplicationDisplayIDFunction)(MRDispatchQueue queue,
                                                                       MRNowPlayingDisplayIDBlock block);
typedef void (*MRMediaRemoteGetNowPlayingApplicationIsPlayingFunction)(MRDispatchQueue queue,
                                                                       MRNowPlayingIsPlayingBlock block);
typedef void (*MRMediaRemoteGetNowPlayingClientFunction)(MRDispatchQueue queue,
                                                         MRNowPlayingClientBlock block);
typedef void (*MRMediaRemoteGetNowPlayingClientsFunction)(MRDispatchQueue queue,
                                                          MRNowPlayingClientsBlock block);
typedef int32_t (*MRNowPlayingClientGetProcessIdentifierFunction)(MRObject client);
typedef MRObject (*MRNowPlayingClientGetDisplayNameFunction)(MRObject client);                // borrowed
typedef MRObject (*MRNowPlayingClientGetParentAppBundleIdentifierFunction)(MRObject client);  // borrowed
typedef void (*MRMediaRemoteGetNowPlayingInfoForPlayerFunction)(MRObject playerPath, bool artwork,
                                                                MRDispatchQueue queue,
                                                                MRNowPlayingInfoForPlayerBlock block);
typedef MRObject (*MRNowPlayingArtworkCopyImageDataFunction)(MRObject artwork);  // owned by the caller
typedef void (*MRMediaRemoteGetPlaybackStateForPlayerFunction)(MRObject playerPath, MRDispatchQueue queue,
                                                               MRPlaybackStateBlock block);
typedef void (*MRMediaRemoteGetSupportedCommandsForPlayerFunction)(MRObject playerPath, MRDispatchQueue queue,
                                                                   MRSupportedCommandsBlock block);
typedef int32_t (*MRMediaRemoteCommandInfoGetCommandFunction)(MRObject commandInfo);
typedef bool (*MRMediaRemoteCommandInfoGetEnabledFunction)(MRObject commandInfo);
// Returns false when the command could not be sent; the block is then never called.
typedef bool (*MRMediaRemoteSendCommandToPlayerFunction)(int32_t command, MRObject options,
                                                         MRObject playerPath, MRObject reserved,
                                                         MRDispatchQueue queue, MRSendCommandBlock block);
typedef void (*MRMediaRemoteRegisterForNowPlayingNotificationsFunction)(MRDispatchQueue queue);
typedef void (*MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSyncFunction)(MRObject request,
                                                                                 MRObject playerPath,
                                                                                 MRDispatchQueue queue,
                                                                                 MRPlaybackQueueBlock block);

}  // extern "C"

// Command numbers.
inline constexpr int32_t MRMediaRemoteCommandPlay = 0;
inline constexpr int32_t MRMediaRemoteCommandPause = 1;
inline constexpr int32_t MRMediaRemoteCommandTogglePlayPause = 2;
inline constexpr int32_t MRMediaRemoteCommandNextTrack = 4;
inline constexpr int32_t MRMediaRemoteCommandPreviousTrack = 5;
inline constexpr int32_t MRMediaRemoteCommandSeekToPlaybackPosition = 24;
inline constexpr int32_t MRMediaRemoteCommandPlayItemInQueue = 131;
