/*
 * Checks Objective-C methods against an expected selector and type encoding. Each lookup turns the
 * selector name into a selector, finds the method on a class and passes it through one shared
 * encoding test. A null class, a missing method and a mismatched encoding all end in the same null
 * or false.
 */
#include "nowplaying/framework/MethodShape.h"

#include <cctype>
#include <string>

namespace oxmere::nowplaying {

namespace mr {

namespace objc = platform::objc;

namespace {

// The encoding with its offsets left out ("v24@0:8@16" -> "v@:@").
std::string kinds(std::string_view encoding) {
  std::string out;
  for (char c : encoding) {
    // Drops every digit, wherever it stands: "B16@0:8" becomes "B@:", which equals the encoding
    // expected of isSystemMediaApplication.
    if (!std::isdigit(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

objc::Method checked(objc::Method method, const Signature& expected) {
  if (method == nullptr) return nullptr;
  return hasShape(objc::method_getTypeEncoding(method), expected) ? method : nullptr;
}

}  // namespace

bool hasShape(std::string_view encoding, const Signature& expected) {
  switch (expected.match) {
    case Signature::Match::Kinds: return kinds(encoding) == expected.encoding;
    case Signature::Match::Prefix: return encoding.starts_with(expected.encoding);
    // The fragment may stand anywhere, so "{_NSRange=QQ}" matches whatever comes before or after
    // it.
    case Signature::Match::Fragment: return encoding.find(expected.encoding) != std::string_view::npos;
  }
  return false;
}

objc::Method classMethod(objc::Class* cls, const Signature& expected) {
  if (cls == nullptr) return nullptr;
  return checked(objc::class_getClassMethod(cls, objc::NSSelectorFromString(expected.selector)), expected);
}

objc::Method instanceMethod(objc::Class* cls, const Signature& expected) {
  if (cls == nullptr) return nullptr;
  return checked(objc::class_getInstanceMethod(cls, objc::NSSelectorFromString(expected.selector)), expected);
}

bool respondsWith(const objc::NSObject* object, const Signature& expected) {
  if (object == nullptr || !objc::respondsToSelector(object, objc::NSSelectorFromString(expected.selector)))
    return false;
  // Answering the selector is not enough: the encoding is read from the method found on the
  // object's class, and without one the result is false.
  return instanceMethod(objc::object_getClass(object), expected) != nullptr;
}

}  // namespace mr

}  // namespace oxmere::nowplaying
