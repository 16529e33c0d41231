#pragma once

// The framework's entry points as the world implements them. The framework
// stand-in exports each under its C name (see MediaRemote.h for the shapes);
// nothing else should call these.

#include "platform/media/MediaRemote.h"

namespace oxmere::platform::media::framework {

// Loads the framework's classes into the class run time; the stand-in calls it
// when it is loaded.
void load();

void getNowPlayingInfo(MRDispatchQueue queue, MRNowPlayingInfoBlock block);
void getNowPlayingApplicationPID(MRDispatchQueue queue, MRNowPlayingPIDBlock block);
void getNowPlayingApplicationDisplayID(MRDispatchQueue queue, MRNowPlayingDisplayIDBlock block);
void getNowPlayingApplicationIsPlaying(MRDispatchQueue queue, MRNowPlayingIsPlayingBlock block);
void getNowPlayingClient(MRDispatchQueue queue, MRNowPlayingClientBlock block);
void getNowPlayingClients(MRDispatchQueue queue, MRNowPlayingClientsBlock block);
int32_t clientGetProcessIdentifier(MRObject client);
MRObject clientGetDisplayName(MRObject client);
MRObject clientGetParentAppBundleIdentifier(MRObject client);
void getNowPlayingInfoForPlayer(MRObject playerPath, bool artwork, MRDispatchQueue queue,
                                MRNowPlayingInfoForPlayerBlock block);
MRObject artworkCopyImageData(MRObject artwork);
void getPlaybackStateForPlayer(MRObject playerPath, MRDispatchQueue queue, MRPlaybackStateBlock block);
void getSupportedCommandsForPlayer(MRObject playerPath, MRDispatchQueue queue,
                                   MRSupportedCommandsBlock block);
int32_t commandInfoGetCommand(MRObject commandInfo);
bool commandInfoGetEnabled(MRObject commandInfo);
bool sendCommandToPlayer(int32_t command, MRObject options, MRObject playerPath, MRObject reserved,
                         MRDispatchQueue queue, MRSendCommandBlock block);
void registerForNowPlayingNotifications(MRDispatchQueue queue);
void requestNowPlayingPlaybackQueueForPlayerSync(MRObject request, MRObject playerPath, MRDispatchQueue queue,
                                                 MRPlaybackQueueBlock block);

}  // namespace oxmere::platform::media::framework
