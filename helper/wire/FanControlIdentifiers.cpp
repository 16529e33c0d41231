/*
 * Derives the helper's names from the signing constants. Function-local statics make the first
 * call thread-safe and let callers hold the returned references.
 */
#include "helper/wire/FanControlIdentifiers.h"

#include "helper/wire/BrindleSigning.h"

namespace oxmere::helper {

namespace FanControlIdentifiers {

const std::string& appBundleID() {
  static const std::string value(BrindleSigning::bundleIdentifier);
  return value;
}

const std::string& helperID() {
  static const std::string value = appBundleID() + ".fan-control";
  return value;
}

}  // namespace FanControlIdentifiers

}  // namespace oxmere::helper
