/*
 * Implements the workspace and the application and bundle objects it hands out, with all lookups
 * answered by a replaceable source. Each query copies the source pointer under the mutex and calls
 * it after release, so a source that is replaced meanwhile lives until the call returns. Without a
 * source, lists are empty and lookups give null.
 */
#include "platform/workspace/Workspace.h"

#include "platform/objc/Runtime.h"

namespace oxmere::platform::workspace {

namespace {
// Runs for every object constructed below, so define is called again and again with the same name
// and has to accept that.
objc::Class* workspaceClass(const char* name) {
  return objc::Class::define(name, objc::Class::root(),
                             [](objc::Class*) -> objc::Ref<objc::NSObject> { return nullptr; });
}
}  // namespace

RunningApplication::RunningApplication(int32_t processIdentifier, std::optional<std::string> bundleIdentifier,
                                       std::optional<std::string> bundleURL,
                                       std::optional<std::string> localizedName, bool terminated)
    : NSObject(workspaceClass("NSRunningApplication")),
      processIdentifier_(processIdentifier),
      bundleIdentifier_(std::move(bundleIdentifier)),
      bundleURL_(std::move(bundleURL)),
      localizedName_(std::move(localizedName)),
      terminated_(terminated) {}

// A null dictionary is replaced by objc::dictionary(), because the lookups below dereference info_
// without a check.
Bundle::Bundle(std::string url, objc::Ref<objc::NSDictionary> infoDictionary)
    : NSObject(workspaceClass("NSBundle")),
      url_(std::move(url)),
      info_(infoDictionary ? std::move(infoDictionary) : objc::dictionary()) {}

// Asks the shared workspace, so bundles known only to a separate Workspace instance are not found
// here.
objc::Ref<Bundle> Bundle::bundleWithURL(std::string_view url) { return Workspace::shared().bundle(url); }

std::optional<std::string> Bundle::bundleIdentifier() const {
  return objc::stringValue(info_->objectForKey("CFBundleIdentifier"));
}

objc::NSObject* Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  return info_->objectForKey(key);
}

Workspace& Workspace::shared() {
  static Workspace* workspace = new Workspace;  // lives as long as the process
  return *workspace;
}

std::shared_ptr<ApplicationSource> Workspace::source() {
  std::lock_guard lock(mutex_);
  return source_;
}

std::vector<objc::Ref<RunningApplication>> Workspace::runningApplications() {
  auto s = source();
  return s ? s->runningApplications() : std::vector<objc::Ref<RunningApplication>>{};
}

objc::Ref<RunningApplication> Workspace::runningApplication(int32_t processIdentifier) {
  // The first match in the source's order wins, and it may be an application already marked
  // terminated.
  for (auto& app : runningApplications()) {
    if (app->processIdentifier() == processIdentifier) return app;
  }
  return nullptr;
}

objc::Ref<Bundle> Workspace::bundle(std::string_view url) {
  auto s = source();
  return s ? s->bundle(url) : nullptr;
}

void Workspace::setApplicationSource(std::shared_ptr<ApplicationSource> source) {
  std::lock_guard lock(mutex_);
  source_ = std::move(source);
}

}  // namespace oxmere::platform::workspace
