#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/objc/PropertyList.h"

namespace oxmere::platform::workspace {

// An application bundle on disk: its Info.plist as a dictionary.
class Bundle final : public objc::NSObject {
 public:
  explicit Bundle(std::string url, objc::Ref<objc::NSDictionary> infoDictionary);

  // The bundle at that URL as the installed application source knows it, or null.
  static objc::Ref<Bundle> bundleWithURL(std::string_view url);

  const std::string& bundleURL() const { return url_; }
  // "CFBundleIdentifier" of the Info.plist when it is a string.
  std::optional<std::string> bundleIdentifier() const;
  const objc::Ref<objc::NSDictionary>& infoDictionary() const { return info_; }
  // The Info.plist entry, of whatever type it is, or null.
  objc::NSObject* objectForInfoDictionaryKey(std::string_view key) const;

 private:
  const std::string url_;
  const objc::Ref<objc::NSDictionary> info_;
};

}  // namespace oxmere::platform::workspace
