#pragma once

#include <string>

// The identities the helper is known by; each is built once on first use and constant
// afterwards. The application's signing requirements are in helper/app.
namespace oxmere::helper {

namespace FanControlIdentifiers {

const std::string& appBundleID();
// The application's bundle identifier followed by ".fan-control": the helper's service
// name and its logging subsystem.
const std::string& helperID();

}  // namespace FanControlIdentifiers

}  // namespace oxmere::helper
