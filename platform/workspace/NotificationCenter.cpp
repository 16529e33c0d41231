/*
 * Hands posted notifications to the observers whose name and sender match. post collects the
 * matches under the mutex, then releases it before it runs their blocks or submits them to queues.
 * Each delivery checks the observer's removed flag when it runs, not when it was queued.
 */
#include "platform/workspace/NotificationCenter.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"

namespace oxmere::platform::workspace {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter;  // lives as long as the process
  return *center;
}

std::shared_ptr<NotificationCenter::Observer> NotificationCenter::addObserver(
    std::string name, const objc::NSObject* sender, std::shared_ptr<dispatch::Queue> queue, Block block) {
  std::shared_ptr<Observer> observer(
      new Observer(std::move(name), sender, std::move(queue), std::move(block)));
  std::lock_guard lock(mutex_);
  observers_.push_back(observer);
  return observer;
}

void NotificationCenter::removeObserver(const std::shared_ptr<Observer>& observer) {
  if (!observer) return;
  // Erasing alone is not enough: a post may already hold this observer in its list of matches, or
  // a queue may hold its delivery, and both consult the flag.
  observer->removed_ = true;
  std::lock_guard lock(mutex_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void NotificationCenter::Observer::deliver(const Notification& notification) const {
  if (!removed_) block_(notification);
}

void NotificationCenter::post(std::string name, objc::Ref<objc::NSObject> sender,
                              objc::Ref<objc::NSDictionary> userInfo) {
  // All deliveries share this one constant object, so the sender and user info stay alive until
  // the last queued block has finished.
  auto notification = std::make_shared<const Notification>(
      Notification{std::move(name), std::move(sender), std::move(userInfo)});
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& o : observers_) {
      bool nameMatches = o->name_.empty() || o->name_ == notification->name;
      bool senderMatches = !o->sender_ || o->sender_ == notification->object.get();
      if (nameMatches && senderMatches) matching.push_back(o);
    }
  }
  // Delivered without the lock, so blocks may add, remove and post freely.
  for (const auto& o : matching) {
    if (o->queue_) {
      o->queue_->async([o, notification] { o->deliver(*notification); });
    } else {
      o->deliver(*notification);
    }
  }
}

// Observers with an empty name receive every post but are counted here only when the name asked
// for is empty too.
size_t NotificationCenter::observerCount(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return std::count_if(observers_.begin(), observers_.end(), [&](const auto& o) { return o->name_ == name; });
}

}  // namespace oxmere::platform::workspace
