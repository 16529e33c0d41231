#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace oxmere::platform::dispatch {

// A unit of work that can be cancelled until it starts. Submit it to a queue with
// Queue::async or Queue::asyncAfter; cancel() before it starts makes it a no-op
// there, cancel() while it runs does not interrupt it.
class WorkItem {
 public:
  static std::shared_ptr<WorkItem> create(std::function<void()> work);

  explicit WorkItem(std::function<void()> work);
  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;

  // Runs the work on the calling thread unless the item was cancelled first.
  // Returns whether it ran.
  bool perform();

  // Thread-safe and idempotent.
  void cancel();
  bool isCancelled() const;

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  const std::function<void()> work_;
};

}  // namespace oxmere::platform::dispatch
