/*
 * Helpers for tests that drive the media framework in the test process. Replies that arrive
 * through a callback are put in a Box and awaited there under a mutex. The framework is opened
 * with dlopen and reached through symbol lookup, and player paths are assembled through run-time
 * class and selector names. A missing library, symbol, class or method therefore shows up as a
 * null or empty result that a test can check.
 */
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Duration.h"
#include "platform/media/MediaRemote.h"
#include "platform/objc/PropertyList.h"
#include "platform/objc/Runtime.h"

using namespace oxmere;

namespace media_testing {

namespace objc = platform::objc;

// A value delivered by a reply block, awaited with a deadline.
template <class T>
class Box {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    // A later delivery replaces an earlier one, so a test that cares about repeated replies has to
    // look at deliveries() as well.
    value_ = std::move(value);
    ++deliveries_;
    changed_.notify_all();
  }
  std::optional<T> wait(platform::foundation::Duration timeout = platform::foundation::Duration(2.0)) {
    std::unique_lock lock(mutex_);
    // The predicate makes a value set before the call return at once. On a timeout value_ is still
    // empty, and the caller gets nullopt.
    changed_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_;
  }
  int deliveries() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
  int deliveries_ = 0;
};

// The framework opened and bound by name, as its callers do.
struct Library {
  void* handle = nullptr;

  explicit Library(const std::string& path) : handle(dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) {}

  template <class F>
  F function(const char* name) const {
    return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
  }
  bool has(const char* name) const { return handle && dlsym(handle, name); }
  // The constant's text; none for a missing symbol or a null value.
  std::optional<std::string> constant(const char* name) const {
    // dlsym gives the address of the exported pointer variable, so the text is one dereference
    // further on.
    auto* slot = handle ? static_cast<const char* const*>(dlsym(handle, name)) : nullptr;
    if (!slot || !*slot) return std::nullopt;
    return std::string(*slot);
  }
};

inline const Library& framework() {
  // Allocated once and not deleted, so the handle stays open until the process ends.
  static Library* library = new Library(OXMERE_MEDIA_REMOTE);
  return *library;
}

// A player path for an application, built through the class run time by name.
inline objc::Ref<objc::NSObject> playerPath(const std::string& bundleIdentifier, int32_t pid) {
  objc::Class* pathClass = objc::NSClassFromString("MRPlayerPath");
  objc::Class* clientClass = objc::NSClassFromString("MRClient");
  if (!pathClass || !clientClass) return nullptr;
  objc::SEL local = objc::NSSelectorFromString("localPlayerPath");
  if (!objc::class_getClassMethod(pathClass, local) ||
      !objc::class_getInstanceMethod(clientClass, objc::NSSelectorFromString("initWithBundleIdentifier:"))) {
    return nullptr;
  }
  // The client is set on a copy, which leaves the object returned by localPlayerPath as it was.
  auto path = objc::msgSend<objc::Ref<objc::NSObject>>(objc::performSelector(pathClass, local).get(), "copy");
  auto allocated = objc::msgSend<objc::Ref<objc::NSObject>>(clientClass, "alloc");
  auto client = objc::msgSend<objc::Ref<objc::NSObject>>(
      allocated.get(), "initWithBundleIdentifier:", objc::string(bundleIdentifier));
  if (!path || !client) return nullptr;
  objc::msgSend(client.get(), "setProcessIdentifier:", pid);
  objc::msgSend(path.get(), "setClient:", client);
  objc::msgSend(path.get(), "setPlayer:", nullptr);
  return path;
}

}  // namespace media_testing
