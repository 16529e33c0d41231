#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/foundation/Duration.h"
#include "platform/log/Logger.h"

namespace oxmere::platform::log {

// Keeps every message it receives, for tests to read. Thread-safe.
//
//   auto sink = MemorySink::install();   // registered until it is destroyed
//   ... run the code ...
//   EXPECT_TRUE(sink->contains(Level::error, "The helper must run as root"));
class MemorySink final : public Sink {
 public:
  // Creates a sink and registers it with Logger; the returned handle removes it
  // again when the last reference goes away.
  static std::shared_ptr<MemorySink> install();

  void write(const Entry& entry) override;

  std::vector<Entry> entries() const;
  std::vector<Entry> entries(std::string_view subsystem) const;
  bool contains(Level level, std::string_view message) const;
  std::size_t count(std::string_view message) const;
  void clear();

  // Waits up to `timeout` (real time) for an entry that satisfies `matches`.
  bool waitFor(const std::function<bool(const Entry&)>& matches, foundation::Duration timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
};

}  // namespace oxmere::platform::log
