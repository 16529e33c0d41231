/*
 * Describes the media framework's classes to the class run time, so that callers can reach C++
 * objects by selector. Each method is a lambda registered with its type encoding; an instance
 * method casts the receiver to its C++ shape and then reads or writes members there.
 * defineFrameworkClasses sets up the whole set, taking from the implementation only the test
 * behind the system application flags. Objects of the property classes are made separately,
 * through makePropertyObject, and answer from their property map.
 */
#include "platform/media/FrameworkClasses.h"

#include <initializer_list>
#include <span>
#include <string>

namespace oxmere::platform::media {

using objc::Argument;
using objc::Class;
using objc::Ref;
using objc::ReturnValue;
using objc::TypeKind;
using Scope = objc::Class::Scope;

namespace {

// Allocator for classes that callers can't instantiate through the run time: allocation yields
// null. Their objects come from C++ code instead, as in makePropertyObject.
Ref<objc::NSObject> noInstances(Class*) { return nullptr; }

Class* defineClass(const char* name, Class::Allocator allocator = noInstances) {
  return Class::define(name, Class::root(), std::move(allocator));
}

// The handlers run for whatever receiver the message reached, so they test this result for null
// before touching members. On null, a getter answers a null object or 0 and a setter does nothing.
template <class T>
T* self_as(objc::NSObject* self) {
  return objc::as<T>(self);
}

// A getter answering an object held in a member.
template <class T>
void objectGetter(Class* cls, const char* selector, Ref<objc::NSObject> T::*member) {
  // The member pointer is captured by value, so one template serves each Ref member. Returning the
  // Ref by value gives the caller its own reference, which outlasts a later change of the member.
  cls->addMethod(Scope::Instance, selector, {TypeKind::Object, {}},
                 [member](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                   T* object = self_as<T>(self);
                   return object ? object->*member : Ref<objc::NSObject>();
                 });
}

// Uses one string both as selector and as key into PropertyObject::properties, so a getter named
// here answers null until an entry with exactly that name is stored.
void propertyGetters(Class* cls, std::initializer_list<const char*> properties) {
  for (const char* name : properties) {
    // The lambda outlives this loop and property() takes a std::string, so the key is built once
    // and captured by copy.
    std::string key = name;
    cls->addMethod(Scope::Instance, name, {TypeKind::Object, {}},
                   [key](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                     auto* object = self_as<PropertyObject>(self);
                     // property() lends a plain pointer still owned by the map; retain adds the
                     // reference that the returned Ref will give up.
                     return Ref<objc::NSObject>::retain(object ? object->property(key) : nullptr);
                   });
  }
}

// The kind is fixed per selector, but the test runs on each call, so the answer can follow a
// client set on the path later. The cast result is passed on unchecked: a test has to handle a
// null path itself.
void flagGetter(Class* cls, const char* selector, SystemApplicationTest test, SystemApplication kind) {
  cls->addMethod(Scope::Instance, selector, {TypeKind::Bool, {}},
                 [test, kind](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                   return test(self_as<PlayerPathObject>(self), kind);
                 });
}

void defineClient() {
  Class* c =
      defineClass("MRClient", [](Class* k) -> Ref<objc::NSObject> { return objc::make<ClientObject>(k); });
  // Follows the init convention: it fills in the receiver and returns that same object with an
  // added reference, not a new one.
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
                   // Integer arguments travel as int64_t whatever their declared width, so the
                   // value is narrowed back to the 32 bits the encoding promises.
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
                 // An identifier that was never set is answered as a null object, which callers
                 // can tell from an empty string.
                 if (!client || !client->bundleIdentifier) return Ref<objc::NSObject>();
                 return Ref<objc::NSObject>(objc::string(*client->bundleIdentifier));
               });
}

void definePlayerPath(SystemApplicationTest isSystemApplication) {
  Class* c = defineClass("MRPlayerPath",
                         [](Class* k) -> Ref<objc::NSObject> { return objc::make<PlayerPathObject>(k); });
  c->addMethod(Scope::ClassMethod, "localPlayerPath", {TypeKind::Object, {}},
               [](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                 // For a class method the receiver is the class itself, hence the static_cast.
                 // allocate() runs the allocator given above, so the path starts with null client
                 // and player.
                 return static_cast<Class*>(self)->allocate();
               });
  // Registers a setter for one Ref member. The argument is only borrowed for the call, so it is
  // retained before being stored; the assignment drops the reference held before.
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
  // The copy is shallow: both paths share the client and player objects. Calling setClient: on one
  // leaves the other alone, but setProcessIdentifier: on the shared client shows through both.
  c->addMethod(Scope::Instance, "copy", {TypeKind::Object, {}},
               [](objc::NSObject* self, objc::SEL, std::span<const Argument>) -> ReturnValue {
                 auto* path = self_as<PlayerPathObject>(self);
                 if (!path) return Ref<objc::NSObject>();
                 auto copy = objc::make<PlayerPathObject>(path->getClass());
                 copy->client = path->client;
                 copy->player = path->player;
                 return Ref<objc::NSObject>(copy);
               });
  // These three differ only in the kind handed to the test; a new SystemApplication value needs
  // its own line here to be visible to callers.
  flagGetter(c, "isSystemMediaApplication", isSystemApplication, SystemApplication::media);
  flagGetter(c, "isSystemPodcastsApplication", isSystemApplication, SystemApplication::podcasts);
  flagGetter(c, "isSystemBooksApplication", isSystemApplication, SystemApplication::books);
}

void defineQueueRequest() {
  Class* c = defineClass("MRPlaybackQueueRequest",
                         [](Class* k) -> Ref<objc::NSObject> { return objc::make<QueueRequestObject>(k); });
  // A factory on the class: allocates a request and stores the range in it. The include flags stay
  // false and the artwork sizes 0 until the setters below change them.
  c->addMethod(Scope::ClassMethod,
               "defaultPlaybackQueueRequestWithRange:", {TypeKind::Object, {TypeKind::Range}},
               [](objc::NSObject* self, objc::SEL, std::span<const Argument> a) -> ReturnValue {
                 Ref<objc::NSObject> request = static_cast<Class*>(self)->allocate();
                 if (auto* r = objc::as<QueueRequestObject>(request))
                   r->range = std::get<objc::NSRange>(a[0]);
                 return request;
               });
  // This and the next helper define setters without matching getters, so the run time offers no
  // way to read the values back; they are read from the QueueRequestObject fields in C++.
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

// No definition depends on another, so their order is free. Together they cover the nine names in
// kFrameworkClassNames; a class added here belongs in that list too.
void defineFrameworkClasses(SystemApplicationTest isSystemApplication) {
  defineClient();
  definePlayerPath(isSystemApplication);
  defineQueueRequest();
  propertyGetters(defineClass("MRPlaybackQueue"), {"contentItems"});
  propertyGetters(defineClass("MRContentItem"), {"identifier", "metadata", "artwork"});
  propertyGetters(defineClass("MRContentItemMetadata"), {"title", "trackArtistName", "albumName"});
  propertyGetters(defineClass("MRArtwork"), {"imageData"});
  propertyGetters(defineClass("MRNowPlayingClient"),
                  {"displayName", "parentApplicationBundleIdentifier", "bundleIdentifier"});
  // Has no methods: the command number and enabled state are plain fields of PropertyObject,
  // reached through C functions such as MRMediaRemoteCommandInfoGetCommand.
  defineClass("MRCommandInfo");
}

// Constructs the object directly, bypassing the class's allocator, which for these classes returns
// null. The name passes through defineClass again, with noInstances as allocator, so it should be
// a property class and not, say, MRPlayerPath.
Ref<PropertyObject> makePropertyObject(const char* className) {
  return objc::make<PropertyObject>(defineClass(className));
}

}  // namespace oxmere::platform::media
