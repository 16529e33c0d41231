#pragma once

#include "platform/media/MediaRemote.h"

// Runs watch mode on the main queue after the framework's notifications were found:
// registers for them, reads and publishes after every burst of change notifications
// (and when an application quits), and carries out commands read from standard input
// on the watch queue, in order. Ends the process with status 0 at the end of standard
// input and with status 1 when it cannot be read.
void runWatchLoop(MRMediaRemoteRegisterForNowPlayingNotificationsFunction registerForNotifications);
