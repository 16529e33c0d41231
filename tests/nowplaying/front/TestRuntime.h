#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nowplaying/front/NowPlayingRuntime.h"
#include "nowplaying/protocol/Emit.h"
#include "platform/workspace/NotificationCenter.h"
#include "platform/workspace/Workspace.h"

using namespace oxmere;
using namespace oxmere::nowplaying;

namespace nowplaying_test {

// The lines a runtime wrote, kept in a list: each exactly as the library's output would
// write it (encodedReply), and parsed. Safe from any thread.
class OutputLines {
 public:
  // The runtime's output; `this` must outlive the runtime.
  LineOutput output() {
    return
        [this](const nlohmann::json& object, std::span<const Base64Entry> base64) { write(object, base64); };
  }

  void write(const nlohmann::json& object, std::span<const Base64Entry> base64 = {}) {
    std::string text = encodedReply(object, base64);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    std::lock_guard guard(lock_);
    texts_.push_back(std::move(text));
    lines_.push_back(parsed.is_discarded() ? nlohmann::json() : std::move(parsed));
  }

  size_t size() const {
    std::lock_guard guard(lock_);
    return lines_.size();
  }

  // Every line written so far, oldest first.
  std::vector<nlohmann::json> all() const {
    std::lock_guard guard(lock_);
    return lines_;
  }
  // The same lines as text, without line feeds.
  std::vector<std::string> texts() const {
    std::lock_guard guard(lock_);
    return texts_;
  }

  template <class F>
  std::vector<nlohmann::json> matching(F filter) const {
    std::vector<nlohmann::json> found;
    for (const auto& line : all())
      if (filter(line)) found.push_back(line);
    return found;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> texts_;
  std::vector<nlohmann::json> lines_;
};

// The exit a runtime asked for, instead of ending the test program.
class ExitRecord {
 public:
  NowPlayingRuntime::ExitAction action() {
    return [this](int status) { status_ = status; };
  }
  // The status of the last exit asked for, if any.
  std::optional<int> status() const {
    const int value = status_;
    return value < 0 ? std::nullopt : std::optional<int>(value);
  }

 private:
  std::atomic<int> status_{-1};
};

// A runtime's environment for a test: lines into `lines`, exits into `exits`, the
// framework at `frameworkPath`, and the process's workspace and default centre (where
// the framework stand-ins install their applications and post their notifications).
inline NowPlayingRuntime::Environment testEnvironment(platform::dispatch::Scheduler& scheduler,
                                                      OutputLines& lines, ExitRecord& exits,
                                                      const std::string& frameworkPath) {
  return {.scheduler = scheduler,
          .output = lines.output(),
          .exit = exits.action(),
          .framework = MediaRemoteBinding::open(frameworkPath),
          .workspace = platform::workspace::Workspace::shared(),
          .notifications = platform::workspace::NotificationCenter::defaultCenter()};
}

}  // namespace nowplaying_test
