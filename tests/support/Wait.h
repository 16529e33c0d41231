#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Looks at `condition` every `every` until it holds or `limit` passes; whether it
// held. For state that cannot be watched: where an event says it changed, wait
// for the event instead.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                      std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testsupport
