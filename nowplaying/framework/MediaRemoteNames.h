#pragma once

#include "platform/media/MediaRemote.h"

// Every name the library looks up in the media framework, in one place: its functions
// (each with the type it is bound as), its string constants and dictionary keys, its
// notifications, and the classes and methods it sends messages to. The info keys are
// also the keys of the published lines, so readers of those lines use them too.
namespace oxmere::nowplaying {

namespace mr {

// A framework function: its exported name, bound as a pointer of type F.
template <typename F>
struct Function {
  using Pointer = F;
  const char* name;
};

inline constexpr Function<MRMediaRemoteGetNowPlayingInfoFunction> getNowPlayingInfo{
    "MRMediaRemoteGetNowPlayingInfo"};
inline constexpr Function<MRMediaRemoteGetNowPlayingApplicationPIDFunction> getNowPlayingApplicationPID{
    "MRMediaRemoteGetNowPlayingApplicationPID"};
inline constexpr Function<MRMediaRemoteGetNowPlayingApplicationDisplayIDFunction>
    getNowPlayingApplicationDisplayID{"MRMediaRemoteGetNowPlayingApplicationDisplayID"};
inline constexpr Function<MRMediaRemoteGetNowPlayingApplicationIsPlayingFunction>
    getNowPlayingApplicationIsPlaying{"MRMediaRemoteGetNowPlayingApplicationIsPlaying"};
inline constexpr Function<MRMediaRemoteGetNowPlayingClientFunction> getNowPlayingClient{
    "MRMediaRemoteGetNowPlayingClient"};
inline constexpr Function<MRMediaRemoteGetNowPlayingClientsFunction> getNowPlayingClients{
    "MRMediaRemoteGetNowPlayingClients"};
inline constexpr Function<MRNowPlayingClientGetProcessIdentifierFunction> clientGetProcessIdentifier{
    "MRNowPlayingClientGetProcessIdentifier"};
inline constexpr Function<MRNowPlayingClientGetDisplayNameFunction> clientGetDisplayName{
    "MRNowPlayingClientGetDisplayName"};
inline constexpr Function<MRNowPlayingClientGetParentAppBundleIdentifierFunction>
    clientGetParentAppBundleIdentifier{"MRNowPlayingClientGetParentAppBundleIdentifier"};
inline constexpr Function<MRMediaRemoteGetNowPlayingInfoForPlayerFunction> getNowPlayingInfoForPlayer{
    "MRMediaRemoteGetNowPlayingInfoForPlayer"};
inline constexpr Function<MRNowPlayingArtworkCopyImageDataFunction> artworkCopyImageData{
    "MRNowPlayingArtworkCopyImageData"};
inline constexpr Function<MRMediaRemoteGetPlaybackStateForPlayerFunction> getPlaybackStateForPlayer{
    "MRMediaRemoteGetPlaybackStateForPlayer"};
inline constexpr Function<MRMediaRemoteGetSupportedCommandsForPlayerFunction> getSupportedCommandsForPlayer{
    "MRMediaRemoteGetSupportedCommandsForPlayer"};
inline constexpr Function<MRMediaRemoteCommandInfoGetCommandFunction> commandInfoGetCommand{
    "MRMediaRemoteCommandInfoGetCommand"};
inline constexpr Function<MRMediaRemoteCommandInfoGetEnabledFunction> commandInfoGetEnabled{
    "MRMediaRemoteCommandInfoGetEnabled"};
inline constexpr Function<MRMediaRemoteSendCommandToPlayerFunction> sendCommandToPlayer{
    "MRMediaRemoteSendCommandToPlayer"};
inline constexpr Function<MRMediaRemoteRegisterForNowPlayingNotificationsFunction>
    registerForNowPlayingNotifications{"MRMediaRemoteRegisterForNowPlayingNotifications"};
inline constexpr Function<MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSyncFunction>
    requestPlaybackQueueForPlayerSync{"MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync"};

// Keys of a now-playing info dictionary, used as they are (never looked up).
namespace info {
inline constexpr const char* title = "kMRMediaRemoteNowPlayingInfoTitle";
inline constexpr const char* artist = "kMRMediaRemoteNowPlayingInfoArtist";
inline constexpr const char* album = "kMRMediaRemoteNowPlayingInfoAlbum";
inline constexpr const char* duration = "kMRMediaRemoteNowPlayingInfoDuration";
inline constexpr const char* elapsedTime = "kMRMediaRemoteNowPlayingInfoElapsedTime";
inline constexpr const char* timestamp = "kMRMediaRemoteNowPlayingInfoTimestamp";
inline constexpr const char* playbackRate = "kMRMediaRemoteNowPlayingInfoPlaybackRate";
inline constexpr const char* artworkData = "kMRMediaRemoteNowPlayingInfoArtworkData";
inline constexpr const char* contentItemIdentifier = "kMRMediaRemoteNowPlayingInfoContentItemIdentifier";
}  // namespace info

// Exported string constants whose values are the option keys of a command; a missing
// constant switches off what needs it.
namespace option {
inline constexpr const char* playbackPosition = "kMRMediaRemoteOptionPlaybackPosition";
inline constexpr const char* nowPlayingContentItemID = "kMRMediaRemoteOptionNowPlayingContentItemID";
inline constexpr const char* playbackQueueOffset = "kMRMediaRemoteOptionPlaybackQueueOffset";
inline constexpr const char* contentItemID = "kMRMediaRemoteOptionContentItemID";
}  // namespace option

namespace notification {
// Looked up as a constant; the others are observed by these names as they are.
inline constexpr const char* playerPlaybackStateDidChange =
    "kMRMediaRemotePlayerPlaybackStateDidChangeNotification";
inline constexpr const char* nowPlayingInfoDidChange = "kMRMediaRemoteNowPlayingInfoDidChangeNotification";
inline constexpr const char* applicationDidChange =
    "kMRMediaRemoteNowPlayingApplicationDidChangeNotification";
inline constexpr const char* applicationIsPlayingDidChange =
    "kMRMediaRemoteNowPlayingApplicationIsPlayingDidChangeNotification";
inline constexpr const char* playerNowPlayingInfoDidChange =
    "kMRMediaRemotePlayerNowPlayingInfoDidChangeNotification";
inline constexpr const char* playerStateDidChange = "kMRMediaRemoteNowPlayingPlayerStateDidChange";
inline constexpr const char* applicationClientStateDidChange =
    "kMRMediaRemoteNowPlayingApplicationClientStateDidChange";
inline constexpr const char* playerIsPlayingDidChange = "kMRMediaRemotePlayerIsPlayingDidChangeNotification";
inline constexpr const char* playbackQueueDidChange =
    "kMRMediaRemoteNowPlayingPlaybackQueueDidChangeNotification";
}  // namespace notification

namespace cls {
inline constexpr const char* playerPath = "MRPlayerPath";
inline constexpr const char* client = "MRClient";
inline constexpr const char* playbackQueueRequest = "MRPlaybackQueueRequest";
}  // namespace cls

// A method the library calls, and the type encoding it must have. Kinds compares the
// encoding with its offsets left out ("v24@0:8@16" has the kinds "v@:@"); Prefix and
// Fragment compare the encoding as reported, offsets included.
struct Signature {
  enum class Match { Kinds, Prefix, Fragment };
  const char* selector;
  const char* encoding;
  Match match = Match::Kinds;
};

namespace method {
inline constexpr Signature localPlayerPath{"localPlayerPath", "@@:"};
inline constexpr Signature alloc{"alloc", "@@:"};
inline constexpr Signature copy{"copy", "@@:"};
inline constexpr Signature initWithBundleIdentifier{"initWithBundleIdentifier:", "@@:@"};
inline constexpr Signature setProcessIdentifier{"setProcessIdentifier:", "v@:i"};
inline constexpr Signature setClient{"setClient:", "v@:@"};
inline constexpr Signature setPlayer{"setPlayer:", "v@:@"};
inline constexpr Signature isSystemMediaApplication{"isSystemMediaApplication", "B@:"};
inline constexpr Signature isSystemPodcastsApplication{"isSystemPodcastsApplication", "B@:"};
inline constexpr Signature isSystemBooksApplication{"isSystemBooksApplication", "B@:"};
inline constexpr Signature defaultPlaybackQueueRequestWithRange{
    "defaultPlaybackQueueRequestWithRange:", "{_NSRange=QQ}", Signature::Match::Fragment};
inline constexpr Signature setIncludeMetadata{"setIncludeMetadata:", "v20@0:8B16", Signature::Match::Prefix};
inline constexpr Signature setIncludeInfo{"setIncludeInfo:", "v20@0:8B16", Signature::Match::Prefix};
inline constexpr Signature setArtworkWidth{"setArtworkWidth:", "v24@0:8d16", Signature::Match::Prefix};
inline constexpr Signature setArtworkHeight{"setArtworkHeight:", "v24@0:8d16", Signature::Match::Prefix};
}  // namespace method

// Properties read by selector with -performSelector: (an object or nothing).
namespace property {
inline constexpr const char* contentItems = "contentItems";
inline constexpr const char* identifier = "identifier";
inline constexpr const char* metadata = "metadata";
inline constexpr const char* title = "title";
inline constexpr const char* trackArtistName = "trackArtistName";
inline constexpr const char* artwork = "artwork";
inline constexpr const char* imageData = "imageData";
}  // namespace property

}  // namespace mr

}  // namespace oxmere::nowplaying
