#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nowplaying/front/NowPlaying.h"
#include "nowplaying/front/NowPlayingRuntime.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/world/ControlServer.h"
#include "platform/media/world/MediaWorld.h"
#include "tests/nowplaying/front/TestRuntime.h"
#include "tests/support/VirtualScheduler.h"

using namespace oxmere;
using namespace oxmere::nowplaying;

namespace nowplaying_test {

// Watch mode of the library in this process on virtual time, against the simulated
// world set up from a scenario: what the host end-to-end tests do with a process, a
// control socket and the real clock, in milliseconds. The framework is the world's
// (OXMERE_MEDIA_REMOTE, defined by each test program that uses this). The world is the
// process's, like the framework it stands in for: each session starts it afresh.
class WatchSession {
 public:
  explicit WatchSession(const nlohmann::json& scenario) {
    auto& world = platform::media::MediaWorld::shared();
    world.setScheduler(scheduler);
    world.reset();
    world.applyScenario(scenario);
    runtime_ =
        std::make_unique<NowPlayingRuntime>(testEnvironment(scheduler, lines_, exits_, OXMERE_MEDIA_REMOTE));
    startWatching(*runtime_);
  }
  ~WatchSession() {
    runtime_.reset();
    elsewhere_.reset();
    auto& world = platform::media::MediaWorld::shared();
    world.reset();
    world.forgetRegistration();
    world.setScheduler(platform::dispatch::Scheduler::system());
  }
  WatchSession(const WatchSession&) = delete;
  WatchSession& operator=(const WatchSession&) = delete;

  // The next output line that passes `accept` (lines before it are skipped), or null
  // when none comes within `timeout` of virtual time.
  nlohmann::json lineWhere(const std::function<bool(const nlohmann::json&)>& accept,
                           platform::foundation::Duration timeout = platform::foundation::Duration(5)) {
    nlohmann::json found;
    scheduler.runUntil(
        [&] {
          const auto lines = lines_.all();
          while (next_ < lines.size()) {
            const auto& line = lines[next_++];
            if (accept(line)) {
              found = line;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // Text on standard input.
  void send(const std::string& text) { takeInput(*runtime_, text); }

  // A request to the world, as over its control socket.
  nlohmann::json request(const nlohmann::json& command) {
    return platform::media::ControlServer::handle(platform::media::MediaWorld::shared(), command);
  }
  // The commands the world received, oldest first.
  nlohmann::json commands() { return request({{"command", "commands"}}).value("commands", nlohmann::json()); }
  // Runs until `count` commands numbered `number` arrived; whether that happened
  // within `timeout`.
  bool waitForCommands(int number, int count,
                       platform::foundation::Duration timeout = platform::foundation::Duration(3)) {
    return scheduler.runUntil(
        [&] {
          int n = 0;
          for (const auto& c : platform::media::MediaWorld::shared().receivedCommands())
            n += c.command == number;
          return n >= count;
        },
        timeout);
  }

  // How often the world was asked for `function`.
  int calls(const std::string& function) { return platform::media::MediaWorld::shared().calls()[function]; }
  // Runs until `function` was called `count` times; whether that happened within `timeout`.
  bool waitForCalls(const std::string& function, int count,
                    platform::foundation::Duration timeout = platform::foundation::Duration(3)) {
    return scheduler.runUntil([&] { return calls(function) >= count; }, timeout);
  }

  // Every line written so far, whether or not lineWhere has passed it.
  std::vector<nlohmann::json> written() const { return lines_.all(); }
  // The exit status the library asked for, if it did.
  std::optional<int> exitStatus() const { return exits_.status(); }

  // Runs `step` `after` from now as work of a queue of its own: library work that
  // waits for a reply drives the scheduler itself, so the step can fall inside it.
  void meanwhile(platform::foundation::Duration after, std::function<void()> step) {
    if (!elsewhere_) elsewhere_ = platform::dispatch::Queue::create("test-meanwhile", scheduler);
    elsewhere_->asyncAfter(after, std::move(step));
  }

  platform::dispatch::VirtualScheduler scheduler;

 private:
  OutputLines lines_;
  ExitRecord exits_;
  size_t next_ = 0;
  std::unique_ptr<NowPlayingRuntime> runtime_;
  std::shared_ptr<platform::dispatch::Queue> elsewhere_;
};

}  // namespace nowplaying_test
