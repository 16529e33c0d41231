/*
 * Turns the feed base address fixed at build time into the address of the release index or of the
 * latest release.
 */
#include "helper/app/UpdateFeed.h"

#ifndef OXMERE_UPDATE_FEED_BASE
#error "OXMERE_UPDATE_FEED_BASE must be defined by the build"
#endif

namespace oxmere::helper {

namespace BrindleSigning {

const std::string_view updateFeedBase = OXMERE_UPDATE_FEED_BASE;

std::string updateFeedURL(bool includeBetas, std::string_view base) {
  const std::string_view component = includeBetas ? "releases/index.json" : "releases/latest.json";
  // The path ends where a query or fragment begins.
  const auto authorityStart = base.find("://");
  const auto searchFrom = authorityStart == std::string_view::npos ? 0 : authorityStart + 3;
  auto pathEnd = base.find_first_of("?#", searchFrom);
  if (pathEnd == std::string_view::npos) pathEnd = base.size();
  std::string url(base.substr(0, pathEnd));
  // For example, base "h/f?x=1" has its path end at 3, so "h/f" gains a slash and the file name,
  // and "?x=1" follows again: "h/f/releases/latest.json?x=1".
  if (url.empty() || url.back() != '/') url += '/';
  url += component;
  url += base.substr(pathEnd);
  return url;
}

}  // namespace BrindleSigning

}  // namespace oxmere::helper
