#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls `condition` until it holds or `seconds` pass; returns whether it held.
inline bool eventually(const std::function<bool()>& condition, double seconds = 5.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
