#pragma once

#include <string_view>

// The build's signing constants; the application's distribution settings are in
// helper/app/UpdateFeed.h.
namespace oxmere::helper {

namespace BrindleSigning {

inline constexpr std::string_view teamID = "K7P3QZ9W2M";
inline constexpr std::string_view bundleIdentifier = "fr.brindlecraft.perlwick";

}  // namespace BrindleSigning

}  // namespace oxmere::helper
