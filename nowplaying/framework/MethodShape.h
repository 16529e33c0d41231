#pragma once

#include <string_view>

#include "nowplaying/framework/MediaRemoteNames.h"
#include "platform/objc/Runtime.h"

// The one way the library checks a framework method before calling it: a method of
// another shape is treated as missing, so a changed framework switches off the feature
// instead of being called with arguments it does not take.
namespace oxmere::nowplaying {

namespace mr {

// Whether a type encoding as the run time reports it has the shape `expected` asks for.
bool hasShape(std::string_view encoding, const Signature& expected);

// The class method / instance method of `cls` for `expected`, or null when it is
// missing or of another shape.
platform::objc::Method classMethod(platform::objc::Class* cls, const Signature& expected);
platform::objc::Method instanceMethod(platform::objc::Class* cls, const Signature& expected);

// Whether `object` answers the selector of `expected` with a method of that shape;
// false for null.
bool respondsWith(const platform::objc::NSObject* object, const Signature& expected);

}  // namespace mr

}  // namespace oxmere::nowplaying
