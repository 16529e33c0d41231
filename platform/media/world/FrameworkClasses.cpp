/*
 * Sets up the runtime classes that the framework's objects belong to and bends them to the world's
 * runtime faults. Installing copies the faults from the shared world, then applyFrameworkClasses
 * defines everything afresh and applies the faults on top. The classes ask back through
 * isSystemApplication, which finds the application behind a player path in the same world.
 */
#include "platform/media/FrameworkClasses.h"

#include <atomic>

#include "platform/media/world/MediaWorldImpl.h"

namespace oxmere::platform::media {

using objc::Class;
using objc::Ref;
using Scope = objc::Class::Scope;

namespace {

std::atomic<bool> installed{false};

// The application a player path stands for: its client's pid, else the system's client.
std::optional<MediaApplication> pathApplication(const PlayerPathObject* path) {
  if (!path) return std::nullopt;
  auto& world = MediaWorld::shared();
  // A path that names a client never falls back to the system's client, even if no application has
  // its pid.
  if (auto* client = objc::as<ClientObject>(path->client.get()))
    return world.application(client->processIdentifier);
  if (auto pid = world.systemClient()) return world.application(*pid);
  return std::nullopt;
}

bool isSystemApplication(const PlayerPathObject* path, SystemApplication kind) {
  auto app = pathApplication(path);
  if (!app) return false;
  switch (kind) {
    case SystemApplication::media: return app->systemMediaApplication;
    case SystemApplication::podcasts: return app->systemPodcastsApplication;
    case SystemApplication::books: return app->systemBooksApplication;
  }
  return false;
}

}  // namespace

Ref<PropertyObject> makeObject(const char* className) { return makePropertyObject(className); }

void applyFrameworkClasses(const std::vector<RuntimeFault>& faults) {
  defineFrameworkClasses(
      isSystemApplication);  // re-adding every method restores removed ones and their encodings
  // Undoes earlier class removals, so each call starts from the full set and only the faults
  // passed in remain.
  for (const char* name : kFrameworkClassNames) Class::existing(name)->setRegistered(true);
  for (const auto& fault : faults) {
    Class* cls = Class::existing(fault.className);
    // A fault naming an unknown class is skipped, and the rest still apply.
    if (!cls) continue;
    Scope scope = fault.classMethod ? Scope::ClassMethod : Scope::Instance;
    switch (fault.kind) {
      case RuntimeFault::Kind::removeClass: cls->setRegistered(false); break;
      case RuntimeFault::Kind::removeMethod: cls->removeMethod(scope, fault.selector); break;
      case RuntimeFault::Kind::typeEncoding:
        cls->setTypeEncoding(scope, fault.selector, fault.encoding);
        break;
    }
  }
}

bool frameworkClassesInstalled() { return installed.load(); }

void installFrameworkClasses() {
  auto& impl = MediaWorld::shared().impl();
  std::vector<RuntimeFault> faults;
  {
    // Held only for the copy; the classes are changed after it is released.
    std::lock_guard lock(impl.mutex);
    faults = impl.faults;
  }
  installed = true;
  applyFrameworkClasses(faults);
}

}  // namespace oxmere::platform::media
