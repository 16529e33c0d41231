#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "tests/support/Wait.h"

using namespace oxmere;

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

inline pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

inline bool threadExists(pid_t thread) {
  return access(("/proc/self/task/" + std::to_string(thread)).c_str(), F_OK) == 0;
}

inline std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Threads of this process serving a queue labelled `label`: the system
// scheduler names each after the end of its label (15 characters at most).
inline std::size_t queueThreads(const std::string& label) {
  std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) ++count;
  }
  return count;
}
