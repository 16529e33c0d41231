#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/objc/NSObject.h"
#include "platform/workspace/Bundle.h"
#include "platform/workspace/NotificationCenter.h"
#include "platform/workspace/RunningApplication.h"

namespace oxmere::platform::workspace {

// Posted on the workspace's notification centre when an application quits; the
// user info holds the application under NSWorkspaceApplicationKey.
inline constexpr char NSWorkspaceDidTerminateApplicationNotification[] =
    "NSWorkspaceDidTerminateApplicationNotification";
inline constexpr char NSWorkspaceApplicationKey[] = "NSWorkspaceApplicationKey";

// Where the workspace learns which applications run and what their bundles
// hold. On this platform the simulated media world installs one; without a
// source the workspace knows no applications and no bundles.
class ApplicationSource {
 public:
  virtual ~ApplicationSource() = default;
  virtual std::vector<objc::Ref<RunningApplication>> runningApplications() = 0;
  virtual objc::Ref<Bundle> bundle(std::string_view url) = 0;
};

// A workspace: running applications and the workspace notification centre
// (separate from the default centre). The process's own is shared(), where the
// media frameworks install their source; others are for tests. Thread-safe.
class Workspace {
 public:
  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  static Workspace& shared();

  // In the source's order. May include applications already marked terminated.
  std::vector<objc::Ref<RunningApplication>> runningApplications();
  // The listed application with that process identifier, or null.
  objc::Ref<RunningApplication> runningApplication(int32_t processIdentifier);
  objc::Ref<Bundle> bundle(std::string_view url);

  NotificationCenter& notificationCenter() { return center_; }

  // Replaces the source (null removes it).
  void setApplicationSource(std::shared_ptr<ApplicationSource> source);

 private:
  std::shared_ptr<ApplicationSource> source();

  std::mutex mutex_;
  std::shared_ptr<ApplicationSource> source_;
  NotificationCenter center_;
};

}  // namespace oxmere::platform::workspace
