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

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;

namespace platform::media::mpris {

// One connection to the session bus, served by one thread of its own. The
// connection is touched only from that thread: everything else hands it work
// with post(). The thread sleeps in poll() until the bus, a posted piece of work
// or a call's deadline needs it.
class Bus {
 public:
  // Connects to the session bus of the environment. Without one the bus is
  // disconnected from the start: calls fail at once and no signal arrives.
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Runs `work` on the bus thread, in order. Thread-safe.
  void post(std::function<void()> work);
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Everything below: bus thread only.
  bool connected() const { return bus_ != nullptr; }

  // `reply` gets the reply, or null for an error, a timeout or a lost bus.
  using Reply = std::function<void(sd_bus_message* reply)>;
  using Append = std::function<int(sd_bus_message* call)>;
  void call(const std::string& destination, const char* path, const char* interface, const char* member,
            uint64_t timeoutMicroseconds, const Append& append, Reply reply);

  // Subscribes to the signals matching `rule` for the life of the bus.
  void match(const std::string& rule, std::function<void(sd_bus_message*)> handler);

  // Runs `work` on the bus thread `seconds` from now (bus thread only).
  void after(double seconds, std::function<void()> work);

  // Runs once on the bus thread when the connection is lost (not when it never existed).
  void onDisconnect(std::function<void()> handler) { disconnected_ = std::move(handler); }

 private:
  void run();
  void drain();
  void disconnect();

  sd_bus* bus_ = nullptr;
  int wake_ = -1;  // eventfd
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
  std::atomic<bool> stopping_{false};
  std::function<void()> disconnected_;
  std::multimap<uint64_t, std::function<void()>> timers_;  // by CLOCK_MONOTONIC µs
  std::thread thread_;
};

}  // namespace platform::media::mpris
