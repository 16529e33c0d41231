#include "platform/media/mpris/Classes.h"

#include <mutex>

namespace platform::media::mpris {

using objc::Argument;
using objc::Class;
using objc::Ref;
using objc::ReturnValue;
using objc::TypeKind;
using Scope = objc::Class::Scope;

namespace {

Ref<objc::NSObject> noInstances(Class*) { return nullptr; }

Class* defineClass(const char* name, Class::Allocator allocator = noInstances) {
  return Class::define(name, Class::root(), std::move(allocator));
}

template <class T>
T* self_as(objc::NSObject* self) {
  return objc::as<T>(self);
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
  auto member = [c](const char* setter, const char* getter, Ref<objc::NSObject> PlayerPathObject::*field) {
    c->addMethod(Scope::Instance, setter, {TypeKind::Void, {TypeKind::Object}},
                 [field](objc::NSObject* self, objc::SEL, std::span<const Argument> a) -> ReturnValue {
                   if (auto* path = self_as<PlayerPathObject>(self)) {
                     path->*field = Ref<objc::NSObject>::retain(std::get<objc::NSObject*>(a[0]));
                   }
                   return {};
                 });
    c->addMethod(Scope::Instance, getter, {TypeKind::Object, {}},
                 [field](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                   auto* path = self_as<PlayerPathObject>(self);
                   return path ? path->*field : Ref<objc::NSObject>();
                 });
  };
  member("setClient:", "client", &PlayerPathObject::client);
  member("setPlayer:", "player", &PlayerPathObject::player);
  c->addMethod(Scope::Instance, "copy", {TypeKind::Object, {}},
               [](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                 auto* path = self_as<PlayerPathObject>(self);
                 if (!path) return Ref<objc::NSObject>();
                 auto copy = objc::make<PlayerPathObject>(path->getClass());
                 copy->client = path->client;
                 copy->player = path->player;
                 return Ref<objc::NSObject>(copy);
               });
  // A Linux desktop has no system media, podcast or book application.
  for (const char* flag :
       {"isSystemMediaApplication", "isSystemPodcastsApplication", "isSystemBooksApplication"}) {
    c->addMethod(Scope::Instance, flag, {TypeKind::Bool, {}},
                 [](objc::NSObject*, objc::SEL, std::span<const Argument>) -> ReturnValue { return false; });
  }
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

}  // namespace

Ref<PropertyObject> makeObject(const char* className) {
  return objc::make<PropertyObject>(defineClass(className));
}

void installClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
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
    for (const char* name :
         {"MRClient", "MRPlayerPath", "MRPlaybackQueueRequest", "MRPlaybackQueue", "MRContentItem",
          "MRContentItemMetadata", "MRArtwork", "MRNowPlayingClient", "MRCommandInfo"}) {
      Class::existing(name)->setRegistered(true);
    }
  });
}

}  // namespace platform::media::mpris
