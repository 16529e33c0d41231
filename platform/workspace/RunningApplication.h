#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/objc/NSObject.h"

namespace oxmere::platform::workspace {

// One application process as the workspace reports it. Its fields are fixed for
// its lifetime except the terminated flag, which turns true (and stays true) when
// the process ends; objects handed out earlier see that change.
class RunningApplication final : public objc::NSObject {
 public:
  RunningApplication(int32_t processIdentifier, std::optional<std::string> bundleIdentifier,
                     std::optional<std::string> bundleURL, std::optional<std::string> localizedName,
                     bool terminated = false);

  int32_t processIdentifier() const { return processIdentifier_; }
  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
  const std::optional<std::string>& bundleURL() const { return bundleURL_; }
  const std::optional<std::string>& localizedName() const { return localizedName_; }
  bool isTerminated() const { return terminated_.load(); }
  void markTerminated() { terminated_ = true; }

 private:
  const int32_t processIdentifier_;
  const std::optional<std::string> bundleIdentifier_;
  const std::optional<std::string> bundleURL_;
  const std::optional<std::string> localizedName_;
  std::atomic<bool> terminated_;
};

}  // namespace oxmere::platform::workspace
