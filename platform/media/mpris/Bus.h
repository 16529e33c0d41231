#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Scheduler.h"
#include "platform/foundation/Duration.h"
#include "platform/foundation/UniqueFd.h"

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;
typedef struct sd_bus_slot sd_bus_slot;

namespace oxmere::platform::dispatch {
class Queue;
}

namespace oxmere::platform::media::mpris {

// Why a call got no answer, as the bus named it: a D-Bus error name
// ("org.freedesktop.DBus.Error.UnknownMethod", ...) and the peer's message.
// Both empty when the call was answered.
struct BusError {
  std::string name;
  std::string message;

  bool empty() const { return name.empty(); }
  // "name: message", for log lines.
  std::string describe() const;
};

// One connection to the session bus, served by one thread of its own. The
// connection is touched only from that thread: everything else hands it work
// with post(). The thread sleeps in poll() until the bus or a posted piece of
// work needs it. Call timeouts and after() run on the scheduler's clock (then
// hop to the bus thread), so on virtual time they pass when the test says so.
class Bus {
 public:
  // Connects to the session bus of the environment. Without one the bus is
  // disconnected from the start: calls fail at once and no signal arrives.
  explicit Bus(dispatch::Scheduler& scheduler = dispatch::Scheduler::system());
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Runs `work` on the bus thread, in order. Thread-safe.
  void post(std::function<void()> work);
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Everything below: bus thread only.
  bool connected() const { return bus_ != nullptr; }

  // `reply` gets the reply, or null with the error for an error reply, a
  // timeout (org.freedesktop.DBus.Error.NoReply) or a lost bus.
  using Reply = std::function<void(sd_bus_message* reply, const BusError& error)>;
  using Append = std::function<int(sd_bus_message* call)>;
  void call(const std::string& destination, const char* path, const char* interface, const char* member,
            foundation::Duration timeout, const Append& append, Reply reply);

  // Bus thread: a pending call's answer or its timeout. Internal to the bus.
  void answer(uint64_t id, sd_bus_message* reply);

  // Subscribes to the signals matching `rule` for the life of the bus.
  void match(const std::string& rule, std::function<void(sd_bus_message*)> handler);

  // Runs `work` on the bus thread `delay` from now on the scheduler's clock.
  void after(foundation::Duration delay, std::function<void()> work);

  // Runs once on the bus thread when the connection is lost (not when it never existed).
  void onDisconnect(std::function<void()> handler) { disconnected_ = std::move(handler); }

 private:
  // Work for the bus thread. Shared, so that a timer firing as the bus goes away
  // finds it gone rather than dangling.
  struct Inbox {
    Inbox();
    void post(std::function<void()> work);
    std::vector<std::function<void()>> take();

    foundation::UniqueFd wake;  // eventfd
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
  };

  void run();
  void drain();
  void disconnect();

  sd_bus* bus_ = nullptr;
  std::shared_ptr<Inbox> inbox_;
  std::atomic<bool> stopping_{false};
  std::function<void()> disconnected_;
  std::shared_ptr<dispatch::Queue> timers_;  // dropping it drops the timers not yet due
  uint64_t nextCall_ = 0;
  std::map<uint64_t, sd_bus_slot*> calls_;  // pending calls, each slot held here
  std::thread thread_;
};

}  // namespace oxmere::platform::media::mpris
