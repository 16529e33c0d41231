#pragma once

// The framework's classes as every implementation defines them. Only what a
// player path says about its application differs between implementations.

#include "platform/media/FrameworkObjects.h"

namespace oxmere::platform::media {

// The classes the framework registers with the class run time.
inline constexpr const char* kFrameworkClassNames[] = {
    "MRClient",        "MRPlayerPath",       "MRPlaybackQueueRequest",
    "MRPlaybackQueue", "MRContentItem",      "MRContentItemMetadata",
    "MRArtwork",       "MRNowPlayingClient", "MRCommandInfo"};

enum class SystemApplication { media, podcasts, books };

// Whether the application `path` stands for is the system's application of that kind.
using SystemApplicationTest = bool (*)(const PlayerPathObject* path, SystemApplication kind);

// Defines every framework class with all its methods. Defining again restores
// methods removed since, and their type encodings; registering is left to the caller.
void defineFrameworkClasses(SystemApplicationTest isSystemApplication);

// An object of one of the framework's property classes.
objc::Ref<PropertyObject> makePropertyObject(const char* className);

}  // namespace oxmere::platform::media
