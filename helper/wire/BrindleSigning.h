#pragma once

#include <string>
#include <string_view>

// The build's signing and distribution constants.
namespace BrindleSigning {

inline constexpr std::string_view teamID = "K7P3QZ9W2M";
inline constexpr std::string_view bundleIdentifier = "fr.brindlecraft.perlwick";
inline constexpr bool captureSharingEnabled = false;

// HTTPS base address of the application's update feed, fixed when the build is
// configured (OXMERE_UPDATE_FEED_BASE); configuration refuses anything else.
extern const std::string_view updateFeedBase;

// base with one path component appended: "releases/index.json" when betas are wanted,
// "releases/latest.json" otherwise. Works with or without a trailing slash on the
// base's path and keeps any query or fragment after the path.
std::string updateFeedURL(bool includeBetas, std::string_view base = updateFeedBase);

}  // namespace BrindleSigning
