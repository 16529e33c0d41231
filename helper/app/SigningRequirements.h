#pragma once

#include <string>

// The application's signing requirements and the names it registers the helper under.
// The helper admits its client by executable path, so it never needs them. Each is
// built once on first use and constant afterwards.
namespace oxmere::helper {

namespace FanControlIdentifiers {

const std::string& teamID();
// File name of the property list that registers the helper: helperID + ".plist".
const std::string& plistName();
// Admits only code signed by the team whose signing identifier is the application's.
const std::string& appCodeRequirement();
// The same for the helper's own identifier.
const std::string& helperCodeRequirement();

// The requirement text for code of `identifier` signed by team `teamID`.
std::string codeRequirement(const std::string& teamID, const std::string& identifier);

}  // namespace FanControlIdentifiers

}  // namespace oxmere::helper
