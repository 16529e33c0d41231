#include "platform/media/mpris/Classes.h"

#include <mutex>

#include "platform/media/FrameworkClasses.h"

namespace oxmere::platform::media::mpris {

namespace {

// A Linux desktop has no system media, podcast or book application.
bool noSystemApplication(const PlayerPathObject*, SystemApplication) { return false; }

}  // namespace

objc::Ref<PropertyObject> makeObject(const char* className) { return makePropertyObject(className); }

void installClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    defineFrameworkClasses(noSystemApplication);
    for (const char* name : kFrameworkClassNames) objc::Class::existing(name)->setRegistered(true);
  });
}

}  // namespace oxmere::platform::media::mpris
