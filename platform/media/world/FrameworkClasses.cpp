#include <atomic>

#include "platform/media/world/MediaWorldImpl.h"

namespace platform::media {

using objc::Argument;
using objc::Class;
using objc::Ref;
using objc::ReturnValue;
using objc::TypeKind;
using Scope = objc::Class::Scope;

namespace {

std::atomic<bool> installed{false};

Ref<objc::NSObject> noInstances(Class*) { return nullptr; }

Class* defineClass(const char* name, Class::Allocator allocator = noInstances) {
  return Class::define(name, Class::root(), std::move(allocator));
}

template <class T>
T* self_as(objc::NSObject* self) {
  return objc::as<T>(self);
}

// A getter answering an object held in a member.
template <class T>
void objectGetter(Class* cls, const char* selector, Ref<objc::NSObject> T::*member) {
  cls->addMethod(Scope::Instance, selector, {TypeKind::Object, {}},
                 [member](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                   T* object = self_as<T>(self);
                   return object ? object->*member : Ref<objc::NSObject>();
                 });
}

void propertyGetters(Class* cls, std::initializer_list<const char*> properties) {
  for (const char* name : properties) {
    std::string key = name;
    cls->addMethod(Scope::Instance, name, {TypeKind::Object, {}},
                   [key](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                     auto* object = self_as<PropertyObject>(self);
                     return Ref<objc::NSObject>::retain(object ? object->property(key) : nullptr);
                   });
  }
}

// The application a player path stands for: its client's pid, else the system's client.
std::optional<MediaApplication> pathApplication(const PlayerPathObject* path) {
  if (!path) return std::nullopt;
  auto& world = MediaWorld::shared();
  if (auto* client = objc::as<ClientObject>(path->client.get()))
    return world.application(client->processIdentifier);
  if (auto pid = world.systemClient()) return world.application(*pid);
  return std::nullopt;
}

void flagGetter(Class* cls, const char* selector, bool MediaApplication::*flag) {
  cls->addMethod(Scope::Instance, selector, {TypeKind::Bool, {}},
                 [flag](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                   auto app = pathApplication(self_as<PlayerPathObject>(self));
                   return app ? (*app).*flag : false;
                 });
}

void defineClient() {
  Class* c =
      defineClass("MRClient", [](Class* k) -> Ref<objc::NSObject> { return objc::make<ClientObject>(k); });
  c->addMethod(Scope::Instance, "initWithBundleIdentifier:", {TypeKind::Object, {TypeKind::Object}},
               [](objc::NSObject* self, objc::SEL, std::span<const Argument> a) -> ReturnValue {
                 auto* client = self_as<ClientObject>(self);
                 if (!client) return Ref<objc::NSObject>();
                 client->bundleIdentifier = objc::stringValue(std::get<objc::NSObject*>(a[0]));
                 return Ref<objc::NSObject>::retain(self);
               });
  c->addMethod(Scope::Instance, "setProcessIdentifier:", {TypeKind::Void, {TypeKind::Int32}},
               [](objc::NSObject* self, objc::SEL, std::span<const Argument> a) -> ReturnValue {
                 if (auto* client = self_as<ClientObject>(self)) {
                   client->processIdentifier = static_cast<int32_t>(std::get<int64_t>(a[0]));
                 }
                 return {};
               });
  c->addMethod(Scope::Instance, "processIdentifier", {TypeKind::Int32, {}},
               [](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                 auto* client = self_as<ClientObject>(self);
                 return int64_t{client ? client->processIdentifier : 0};
               });
  c->addMethod(Scope::Instance, "bundleIdentifier", {TypeKind::Object, {}},
               [](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                 auto* client = self_as<ClientObject>(self);
                 if (!client || !client->bundleIdentifier) return Ref<objc::NSObject>();
                 return Ref<objc::NSObject>(objc::string(*client->bundleIdentifier));
               });
}

void definePlayerPath() {
  Class* c = defineClass("MRPlayerPath",
                         [](Class* k) -> Ref<objc::NSObject> { return objc::make<PlayerPathObject>(k); });
  c->addMethod(Scope::ClassMethod, "localPlayerPath", {TypeKind::Object, {}},
               [](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                 return static_cast<Class*>(self)->allocate();
               });
  auto setter = [c](const char* selector, Ref<objc::NSObject> PlayerPathObject::*member) {
    c->addMethod(Scope::Instance, selector, {TypeKind::Void, {TypeKind::Object}},
                 [member](objc::NSObject* self, objc::SEL, std::span<const Argument> a) -> ReturnValue {
                   if (auto* path = self_as<PlayerPathObject>(self)) {
                     path->*member = Ref<objc::NSObject>::retain(std::get<objc::NSObject*>(a[0]));
                   }
                   return {};
                 });
  };
  setter("setClient:", &PlayerPathObject::client);
  setter("setPlayer:", &PlayerPathObject::player);
  objectGetter(c, "client", &PlayerPathObject::client);
  objectGetter(c, "player", &PlayerPathObject::player);
  c->addMethod(Scope::Instance, "copy", {TypeKind::Object, {}},
               [](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                 auto* path = self_as<PlayerPathObject>(self);
                 if (!path) return Ref<objc::NSObject>();
                 auto copy = objc::make<PlayerPathObject>(path->getClass());
                 copy->client = path->client;
                 copy->player = path->player;
                 return Ref<objc::NSObject>(copy);
               });
  flagGetter(c, "isSystemMediaApplication", &MediaApplication::systemMediaApplication);
  flagGetter(c, "isSystemPodcastsApplication", &MediaApplication::systemPodcastsApplication);
  flagGetter(c, "isSystemBooksApplication", &MediaApplication::systemBooksApplication);
}

void defineQueueRequest() {
  Class* c = defineClass("MRPlaybackQueueRequest",
                         [](Class* k) -> Ref<objc::NSObject> { return objc::make<QueueRequestObject>(k); });
  c->addMethod(Scope::ClassMethod,
               "defaultPlaybackQueueRequestWithRange:", {TypeKind::Object, {TypeKind::Range}},
               [](objc::NSObject* self, objc::SEL, std::span<const Argument> a) -> ReturnValue {
                 Ref<objc::NSObject> request = static_cast<Class*>(self)->allocate();
                 if (auto* r = objc::as<QueueRequestObject>(request))
                   r->range = std::get<objc::NSRange>(a[0]);
                 return request;
               });
  auto flag = [c](const char* selector, bool QueueRequestObject::*member) {
    c->addMethod(Scope::Instance, selector, {TypeKind::Void, {TypeKind::Bool}},
                 [member](objc::NSObject* self, objc::SEL, std::span<const Argument> a) -> ReturnValue {
                   if (auto* r = self_as<QueueRequestObject>(self)) r->*member = std::get<bool>(a[0]);
                   return {};
                 });
  };
  auto dimension = [c](const char* selector, double QueueRequestObject::*member) {
    c->addMethod(Scope::Instance, selector, {TypeKind::Void, {TypeKind::Double}},
                 [member](objc::NSObject* self, objc::SEL, std::span<const Argument> a) -> ReturnValue {
                   if (auto* r = self_as<QueueRequestObject>(self)) r->*member = std::get<double>(a[0]);
                   return {};
                 });
  };
  flag("setIncludeMetadata:", &QueueRequestObject::includeMetadata);
  flag("setIncludeInfo:", &QueueRequestObject::includeInfo);
  dimension("setArtworkWidth:", &QueueRequestObject::artworkWidth);
  dimension("setArtworkHeight:", &QueueRequestObject::artworkHeight);
}

void defineAll() {
  defineClient();
  definePlayerPath();
  defineQueueRequest();
  propertyGetters(defineClass("MRPlaybackQueue"), {"contentItems"});
  propertyGetters(defineClass("MRContentItem"), {"identifier", "metadata", "artwork"});
  propertyGetters(defineClass("MRContentItemMetadata"), {"title", "trackArtistName", "albumName"});
  propertyGetters(defineClass("MRArtwork"), {"imageData"});
  propertyGetters(defineClass("MRNowPlayingClient"),
                  {"displayName", "parentApplicationBundleIdentifier", "bundleIdentifier"});
  defineClass("MRCommandInfo");
}

const char* const kFrameworkClasses[] = {"MRClient",        "MRPlayerPath",       "MRPlaybackQueueRequest",
                                         "MRPlaybackQueue", "MRContentItem",      "MRContentItemMetadata",
                                         "MRArtwork",       "MRNowPlayingClient", "MRCommandInfo"};

}  // namespace

Ref<PropertyObject> makeObject(const char* className) {
  return objc::make<PropertyObject>(defineClass(className));
}

void applyFrameworkClasses(const std::vector<RuntimeFault>& faults) {
  defineAll();  // re-adding every method restores removed ones and their encodings
  for (const char* name : kFrameworkClasses) Class::existing(name)->setRegistered(true);
  for (const auto& fault : faults) {
    Class* cls = Class::existing(fault.className);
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
    std::lock_guard lock(impl.mutex);
    faults = impl.faults;
  }
  installed = true;
  applyFrameworkClasses(faults);
}

}  // namespace platform::media
