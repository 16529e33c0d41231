/*
 * Builds the code-signing requirement texts for the application and the helper from one template,
 * and the helper's property-list name from its identifier. The accessors keep their strings in
 * function-local statics, so the returned references outlast the call.
 */
#include "helper/app/SigningRequirements.h"

#include "helper/wire/BrindleSigning.h"
#include "helper/wire/FanControlIdentifiers.h"

namespace oxmere::helper {

namespace FanControlIdentifiers {

std::string codeRequirement(const std::string& teamID, const std::string& identifier) {
  // Both arguments go in verbatim between double quotes, so neither may contain one.
  return "anchor apple generic and certificate leaf[subject.OU] = \"" + teamID + "\" and identifier \"" +
         identifier + "\"";
}

const std::string& teamID() {
  static const std::string value(BrindleSigning::teamID);
  return value;
}

const std::string& plistName() {
  static const std::string value = helperID() + ".plist";
  return value;
}

const std::string& appCodeRequirement() {
  static const std::string value = codeRequirement(teamID(), appBundleID());
  return value;
}

const std::string& helperCodeRequirement() {
  static const std::string value = codeRequirement(teamID(), helperID());
  return value;
}

}  // namespace FanControlIdentifiers

}  // namespace oxmere::helper
