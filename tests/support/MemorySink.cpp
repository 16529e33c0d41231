/*
 * Stores log entries in memory behind one mutex, for tests to query or wait for. write() appends
 * under the lock and then wakes the waiters; entries() returns copies, so callers can go through
 * them while logging continues.
 */
#include "tests/support/MemorySink.h"

#include <algorithm>
#include <chrono>

namespace oxmere::platform::log {

std::shared_ptr<MemorySink> MemorySink::install() {
  auto sink = std::make_shared<MemorySink>();
  Logger::addSink(sink);
  // The registry holds `sink`; the handle given out unregisters it when its
  // last copy goes away (writers still holding a snapshot keep it alive).
  return std::shared_ptr<MemorySink>(sink.get(), [sink](MemorySink*) { Logger::removeSink(sink); });
}

void MemorySink::write(const Entry& entry) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  changed_.notify_all();
}

std::vector<Entry> MemorySink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<Entry> MemorySink::entries(std::string_view subsystem) const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> out;
  for (const auto& entry : entries_) {
    if (entry.subsystem == subsystem) out.push_back(entry);
  }
  return out;
}

bool MemorySink::contains(Level level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry.level == level && entry.message == message) return true;
  }
  return false;
}

std::size_t MemorySink::count(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& entry : entries_) n += entry.message == message ? 1 : 0;
  return n;
}

void MemorySink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// `matches` runs with the mutex held, so it must not log or call back into this sink.
bool MemorySink::waitFor(const std::function<bool(const Entry&)>& matches,
                         foundation::Duration timeout) const {
  std::unique_lock lock(mutex_);
  // Kept between wakeups so that each entry is tested once, which counts on entries_ only growing
  // during the wait.
  std::size_t checked = 0;
  auto found = [&] {
    for (; checked < entries_.size(); ++checked) {
      if (matches(entries_[checked])) return true;
    }
    return false;
  };
  // A zero or negative timeout looks once at what is already there. Written as a negation, the
  // test also catches NaN.
  if (!(timeout.count() > 0)) return found();
  // The cap keeps a huge or infinite timeout within the range of the nanosecond count.
  auto bound = std::chrono::floor<std::chrono::nanoseconds>(std::min(timeout, foundation::Duration(1e9)));
  return changed_.wait_until(lock, std::chrono::steady_clock::now() + bound, found);
}

}  // namespace oxmere::platform::log
