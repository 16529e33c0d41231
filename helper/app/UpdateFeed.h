#pragma once

#include <string>
#include <string_view>

// The application's distribution settings. The helper never reads them.
namespace oxmere::helper {

namespace BrindleSigning {

inline constexpr bool captureSharingEnabled = false;

// HTTPS base address of the application's update feed, fixed when the build is
// configured (OXMERE_UPDATE_FEED_BASE); configuration refuses anything else.
extern const std::string_view updateFeedBase;

// base with one path component appended: "releases/index.json" when betas are wanted,
// "releases/latest.json" otherwise. Works with or without a trailing slash on the
// base's path and keeps any query or fragment after the path.
std::string updateFeedURL(bool includeBetas, std::string_view base = updateFeedBase);

}  // namespace BrindleSigning

}  // namespace oxmere::helper
