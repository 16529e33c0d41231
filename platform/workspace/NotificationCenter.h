#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objc/PropertyList.h"

namespace oxmere::platform::dispatch {
class Queue;
}

namespace oxmere::platform::workspace {

struct Notification {
  std::string name;
  objc::Ref<objc::NSObject> object;        // the sender, or null
  objc::Ref<objc::NSDictionary> userInfo;  // or null
};

// A notification centre: observers register for a name (or every name) and a
// sender (or any sender); post() hands the notification to each matching
// observer, either on the posting thread before post() returns (no queue) or as
// work submitted to the observer's queue (post() does not wait for it).
//
// removeObserver() is final: once it returns, no delivery of that observer
// starts any more, including deliveries already queued. Safe from any thread,
// also from inside an observer's block.
class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;

  // The registration handle returned by addObserver.
  class Observer {
   public:
    const std::string& name() const { return name_; }

   private:
    friend class NotificationCenter;
    Observer(std::string name, const objc::NSObject* sender, std::shared_ptr<dispatch::Queue> queue,
             Block block)
        : name_(std::move(name)), sender_(sender), queue_(std::move(queue)), block_(std::move(block)) {}
    void deliver(const Notification& notification) const;

    const std::string name_;
    const objc::NSObject* const sender_;  // compared by identity only, never dereferenced
    const std::shared_ptr<dispatch::Queue> queue_;
    const Block block_;
    std::atomic<bool> removed_{false};
  };

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process's default centre, shared by every shared object of the process.
  static NotificationCenter& defaultCenter();

  // An empty name observes every name; a null sender observes any sender; a
  // null queue delivers on the posting thread.
  std::shared_ptr<Observer> addObserver(std::string name, const objc::NSObject* sender,
                                        std::shared_ptr<dispatch::Queue> queue, Block block);
  void removeObserver(const std::shared_ptr<Observer>& observer);

  void post(std::string name, objc::Ref<objc::NSObject> sender = nullptr,
            objc::Ref<objc::NSDictionary> userInfo = nullptr);

  // Observers currently registered for exactly this name.
  size_t observerCount(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace oxmere::platform::workspace
