// The framework stand-in: the framework's C entry points and constants, each
// forwarding to the media world. The file is compiled once per group of
// symbols (OXMERE_MR_GROUP_<NAME>), so that variants of the framework can be
// linked from the groups they keep; see platform/media/CMakeLists.txt.

#include <type_traits>

#include "platform/media/Framework.h"
#include "platform/media/MediaRemote.h"

namespace fw = oxmere::platform::media::framework;

// Compares an entry point's type with the pointer type in MediaRemote.h: for
// MRMediaRemoteGetNowPlayingClient that is MRMediaRemoteGetNowPlayingClientFunction. Callers cast
// the dlsym result to that type with nothing to verify it at run time, so a changed parameter has
// to stop the build here. Each check sits in the same group as its function, since the name is
// undeclared when the group is left out.
#define OXMERE_MR_CHECK(name) \
  static_assert(std::is_same_v<decltype(&name), name##Function>, #name " does not have its published shape")

#ifdef OXMERE_MR_GROUP_CORE
namespace {
// Loading the framework makes its classes known.
[[maybe_unused]] const bool kLoaded = (fw::load(), true);
}  // namespace
#endif

extern "C" {

#ifdef OXMERE_MR_GROUP_NOW_PLAYING_INFO
// Queue and block arrive by value and are moved on, which spares a second reference count change
// and a copy of the callable. The block runs later on the queue, so returning from here doesn't
// mean the reply has been delivered.
void MRMediaRemoteGetNowPlayingInfo(MRDispatchQueue queue, MRNowPlayingInfoBlock block) {
  fw::getNowPlayingInfo(std::move(queue), std::move(block));
}
OXMERE_MR_CHECK(MRMediaRemoteGetNowPlayingInfo);
#endif

#ifdef OXMERE_MR_GROUP_APPLICATION
// The three application queries share one group, so a variant of the framework has all of them or
// none.
void MRMediaRemoteGetNowPlayingApplicationPID(MRDispatchQueue queue, MRNowPlayingPIDBlock block) {
  fw::getNowPlayingApplicationPID(std::move(queue), std::move(block));
}
void MRMediaRemoteGetNowPlayingApplicationDisplayID(MRDispatchQueue queue, MRNowPlayingDisplayIDBlock block) {
  fw::getNowPlayingApplicationDisplayID(std::move(queue), std::move(block));
}
void MRMediaRemoteGetNowPlayingApplicationIsPlaying(MRDispatchQueue queue, MRNowPlayingIsPlayingBlock block) {
  fw::getNowPlayingApplicationIsPlaying(std::move(queue), std::move(block));
}
OXMERE_MR_CHECK(MRMediaRemoteGetNowPlayingApplicationPID);
OXMERE_MR_CHECK(MRMediaRemoteGetNowPlayingApplicationDisplayID);
OXMERE_MR_CHECK(MRMediaRemoteGetNowPlayingApplicationIsPlaying);
#endif

#ifdef OXMERE_MR_GROUP_CLIENT
void MRMediaRemoteGetNowPlayingClient(MRDispatchQueue queue, MRNowPlayingClientBlock block) {
  fw::getNowPlayingClient(std::move(queue), std::move(block));
}
// Answers directly from the client object, so it needs neither queue nor block. It shares the
// group of the call that delivers a client, as one is of little use without the other.
int32_t MRNowPlayingClientGetProcessIdentifier(MRObject client) {
  return fw::clientGetProcessIdentifier(client);
}
OXMERE_MR_CHECK(MRMediaRemoteGetNowPlayingClient);
OXMERE_MR_CHECK(MRNowPlayingClientGetProcessIdentifier);
#endif

#ifdef OXMERE_MR_GROUP_CLIENTS
// Kept apart from the single-client group, so a variant can offer the current client without the
// list. Callers should expect dlsym to find one and not the other.
void MRMediaRemoteGetNowPlayingClients(MRDispatchQueue queue, MRNowPlayingClientsBlock block) {
  fw::getNowPlayingClients(std::move(queue), std::move(block));
}
OXMERE_MR_CHECK(MRMediaRemoteGetNowPlayingClients);
#endif

#ifdef OXMERE_MR_GROUP_CLIENT_DETAILS
// The result is borrowed from the client and passed through without a retain; a caller that
// releases it would drop a reference it doesn't own.
MRObject MRNowPlayingClientGetDisplayName(MRObject client) { return fw::clientGetDisplayName(client); }
MRObject MRNowPlayingClientGetParentAppBundleIdentifier(MRObject client) {
  return fw::clientGetParentAppBundleIdentifier(client);
}
OXMERE_MR_CHECK(MRNowPlayingClientGetDisplayName);
OXMERE_MR_CHECK(MRNowPlayingClientGetParentAppBundleIdentifier);
#endif

#ifdef OXMERE_MR_GROUP_PLAYER_INFO
// Only the queue and block are moved. The player path is a borrowed plain pointer, and this
// wrapper adds no reference to it.
void MRMediaRemoteGetNowPlayingInfoForPlayer(MRObject playerPath, bool artwork, MRDispatchQueue queue,
                                             MRNowPlayingInfoForPlayerBlock block) {
  fw::getNowPlayingInfoForPlayer(playerPath, artwork, std::move(queue), std::move(block));
}
OXMERE_MR_CHECK(MRMediaRemoteGetNowPlayingInfoForPlayer);
#endif

#ifdef OXMERE_MR_GROUP_ARTWORK
// Unlike the client getters above, this hands over a reference: the caller adopts the result and
// releases it when done.
MRObject MRNowPlayingArtworkCopyImageData(MRObject artwork) { return fw::artworkCopyImageData(artwork); }
OXMERE_MR_CHECK(MRNowPlayingArtworkCopyImageData);
#endif

#ifdef OXMERE_MR_GROUP_PLAYBACK_STATE
void MRMediaRemoteGetPlaybackStateForPlayer(MRObject playerPath, MRDispatchQueue queue,
                                            MRPlaybackStateBlock block) {
  fw::getPlaybackStateForPlayer(playerPath, std::move(queue), std::move(block));
}
OXMERE_MR_CHECK(MRMediaRemoteGetPlaybackStateForPlayer);
#endif

#ifdef OXMERE_MR_GROUP_COMMANDS
// The list and the two accessors for its elements form one group, because the command infos in the
// reply have no run time methods and can be read only through those accessors.
void MRMediaRemoteGetSupportedCommandsForPlayer(MRObject playerPath, MRDispatchQueue queue,
                                                MRSupportedCommandsBlock block) {
  fw::getSupportedCommandsForPlayer(playerPath, std::move(queue), std::move(block));
}
int32_t MRMediaRemoteCommandInfoGetCommand(MRObject commandInfo) {
  return fw::commandInfoGetCommand(commandInfo);
}
bool MRMediaRemoteCommandInfoGetEnabled(MRObject commandInfo) {
  return fw::commandInfoGetEnabled(commandInfo);
}
OXMERE_MR_CHECK(MRMediaRemoteGetSupportedCommandsForPlayer);
OXMERE_MR_CHECK(MRMediaRemoteCommandInfoGetCommand);
OXMERE_MR_CHECK(MRMediaRemoteCommandInfoGetEnabled);
#endif

#ifdef OXMERE_MR_GROUP_SEND
// The result must be passed on unchanged: false tells the caller that the block will never run, so
// anyone waiting for the reply has to stop on it. True says only that the command was sent; the
// outcome arrives as the status given to the block.
bool MRMediaRemoteSendCommandToPlayer(int32_t command, MRObject options, MRObject playerPath,
                                      MRObject reserved, MRDispatchQueue queue, MRSendCommandBlock block) {
  return fw::sendCommandToPlayer(command, options, playerPath, reserved, std::move(queue), std::move(block));
}
OXMERE_MR_CHECK(MRMediaRemoteSendCommandToPlayer);
#endif

#ifdef OXMERE_MR_GROUP_NOTIFICATIONS
// Takes a queue but no block, so there is no reply to wait for.
void MRMediaRemoteRegisterForNowPlayingNotifications(MRDispatchQueue queue) {
  fw::registerForNowPlayingNotifications(std::move(queue));
}
OXMERE_MR_CHECK(MRMediaRemoteRegisterForNowPlayingNotifications);
#endif

#ifdef OXMERE_MR_GROUP_QUEUE
// Despite the Sync in its name, the result comes through the block as work of the queue, not
// before the call returns. Blocking that queue while waiting for the reply would keep the block
// from running.
void MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync(MRObject request, MRObject playerPath,
                                                              MRDispatchQueue queue,
                                                              MRPlaybackQueueBlock block) {
  fw::requestNowPlayingPlaybackQueueForPlayerSync(request, playerPath, std::move(queue), std::move(block));
}
OXMERE_MR_CHECK(MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync);
#endif

// String constants. A group can be left out (no symbol) or be null (symbol, null value).
#define OXMERE_MR_CONSTANT(name, value) extern const char* const name = value

#if defined(OXMERE_MR_GROUP_NULL_POSITION_OPTION)
// The null form is tested first, so it wins if both groups are defined and the symbol is still
// defined just once. dlsym then succeeds, but the pointer read from the variable is null, so
// callers need to check both.
OXMERE_MR_CONSTANT(kMRMediaRemoteOptionPlaybackPosition, nullptr);
#elif defined(OXMERE_MR_GROUP_POSITION_OPTION)
// dlsym gives the address of this variable, not of the text, so a caller dereferences once to get
// the string.
OXMERE_MR_CONSTANT(kMRMediaRemoteOptionPlaybackPosition, "kMRMediaRemoteOptionPlaybackPosition");
#endif

#if defined(OXMERE_MR_GROUP_NULL_CONTENT_ITEM_OPTION)
OXMERE_MR_CONSTANT(kMRMediaRemoteOptionNowPlayingContentItemID, nullptr);
#elif defined(OXMERE_MR_GROUP_CONTENT_ITEM_OPTION)
// The text repeats names::kOptionNowPlayingContentItemID from FrameworkObjects.h, which isn't
// included here; nothing at compile time would catch the two drifting apart.
OXMERE_MR_CONSTANT(kMRMediaRemoteOptionNowPlayingContentItemID,
                   "kMRMediaRemoteOptionNowPlayingContentItemID");
#endif

#ifdef OXMERE_MR_GROUP_QUEUE_OPTIONS
// These two have no null form: they are either exported together with their text or absent, in
// which case dlsym finds no symbol.
OXMERE_MR_CONSTANT(kMRMediaRemoteOptionContentItemID, "kMRMediaRemoteOptionContentItemID");
OXMERE_MR_CONSTANT(kMRMediaRemoteOptionPlaybackQueueOffset, "kMRMediaRemoteOptionPlaybackQueueOffset");
#endif

#ifdef OXMERE_MR_GROUP_STATE_NOTIFICATION
// The one notification name exported as a symbol here; the others in FrameworkObjects.h exist only
// as C++ constants.
OXMERE_MR_CONSTANT(kMRMediaRemotePlayerPlaybackStateDidChangeNotification,
                   "kMRMediaRemotePlayerPlaybackStateDidChangeNotification");
#endif

}  // extern "C"
