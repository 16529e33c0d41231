#pragma once

// Internals shared by the world's sources and the framework stand-in. Not for
// callers of the world.

#include <condition_variable>
#include <set>

#include "platform/media/FrameworkObjects.h"
#include "platform/media/world/MediaWorld.h"
#include "platform/objc/Runtime.h"
#include "platform/workspace/Workspace.h"

#include "platform/dispatch/Scheduler.h"

namespace oxmere::platform::media {

// Makes the framework's classes known to the class run time (once the framework
// is loaded) and re-applies the world's run-time faults. Idempotent.
void installFrameworkClasses();
bool frameworkClassesInstalled();
// Restores every class and method to its normal shape, then applies `faults`.
void applyFrameworkClasses(const std::vector<RuntimeFault>& faults);

// Factories for the property objects.
objc::Ref<PropertyObject> makeObject(const char* className);

struct MediaWorld::Impl : workspace::ApplicationSource {
  struct AppRecord {
    MediaApplication app;
    objc::Ref<workspace::RunningApplication> running;
  };

  std::mutex mutex;
  std::condition_variable recorded;                              // a call or command was recorded
  std::vector<AppRecord> apps;                                   // launch order
  std::map<std::string, objc::Ref<objc::NSDictionary>> bundles;  // by URL, kept after quit
  int32_t nextPid = 2000;
  std::optional<int32_t> systemClient;
  std::optional<std::vector<MediaClientSpec>> clients;
  std::map<std::string, FunctionBehaviour> behaviours;
  std::vector<RuntimeFault> faults;
  std::set<std::string> suppressed;
  bool registered = false;
  MRDispatchQueue registrationQueue;
  std::vector<std::string> posted;
  std::vector<ReceivedCommand> commands;
  std::map<std::string, int> callCounts;
  std::function<foundation::Date()> now;
  uint64_t generation = 0;
  dispatch::Scheduler* scheduler = &dispatch::Scheduler::system();  // time and delayed effects
  std::shared_ptr<dispatch::Queue> queue;                           // the world's own: delayed effects

  Impl();
  // The wall clock of `scheduler`.
  std::function<foundation::Date()> clockNow();

  // ApplicationSource
  std::vector<objc::Ref<workspace::RunningApplication>> runningApplications() override;
  objc::Ref<workspace::Bundle> bundle(std::string_view url) override;

  // Everything below expects `mutex` held.
  AppRecord* find(int32_t pid);
  MediaPlayer* player(int32_t pid);
  bool isSystemClient(int32_t pid) const { return systemClient && *systemClient == pid; }
  objc::Ref<objc::NSDictionary> info(const MediaPlayer& player, bool includeArtworkData);
  // The pid of the running application a player path addresses, if it has a player.
  std::optional<int32_t> resolve(const objc::NSObject* playerPath);
  objc::Ref<objc::NSObject> clientObject(int32_t pid, const MediaClientSpec* spec);
  void noteCall(const std::string& function) {
    ++callCounts[function];
    recorded.notify_all();
  }
  FunctionBehaviour behaviour(const std::string& function) {
    auto it = behaviours.find(function);
    return it == behaviours.end() ? FunctionBehaviour{} : it->second;
  }

  // Player changes; each adds the notifications it causes to `notes`.
  void changedInfo(int32_t pid, std::set<std::string>& notes);
  void changedState(int32_t pid, std::set<std::string>& notes);
  void changedQueue(int32_t pid, std::set<std::string>& notes);
  void setState(int32_t pid, MediaPlayer& p, uint32_t state, std::set<std::string>& notes);
  void moveTo(int32_t pid, MediaPlayer& p, size_t index, std::set<std::string>& notes);
  double position(const MediaPlayer& p);
  // Checks a command and, when `apply`, carries it out. Returns the handler status.
  int64_t command(int32_t pid, MediaPlayer& p, int32_t command, const objc::NSDictionary* options, bool apply,
                  std::set<std::string>& notes);

  // Without the lock: posts the notifications (if registered and not suppressed).
  void post(const std::set<std::string>& notes);
  // Without the lock: delivers a reply on the caller's queue as the function's
  // behaviour says; `artwork` tells whether the call asked for artwork.
  void deliver(const std::string& function, const MRDispatchQueue& queue, std::function<void()> reply,
               bool artwork = false);
};

}  // namespace oxmere::platform::media
