#pragma once

#include "platform/media/FrameworkObjects.h"

namespace oxmere::platform::media::mpris {

// Makes the framework's classes known to the class run time. Idempotent.
void installClasses();

// An object of one of the framework's property classes.
objc::Ref<PropertyObject> makeObject(const char* className);

}  // namespace oxmere::platform::media::mpris
