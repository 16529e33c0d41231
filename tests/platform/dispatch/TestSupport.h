#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;

// Holds a queue inside one work item until opened, so that later submissions
// are certainly still pending.
class Gate {
 public:
  explicit Gate(platform::dispatch::Queue& queue) : group_(platform::dispatch::Group::create()) {
    group_->enter();
    queue.async([group = group_] { group->wait(10s); });
  }
  ~Gate() { open(); }
  void open() {
    if (!opened_.exchange(true)) group_->leave();
  }

 private:
  std::shared_ptr<platform::dispatch::Group> group_;
  std::atomic<bool> opened_{false};
};
