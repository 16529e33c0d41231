#include "platform/log/Logger.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace oxmere::platform::log {
namespace {

using SinkList = std::vector<std::shared_ptr<Sink>>;

// Process-wide registry. Writers take a snapshot, so sinks are called without
// the lock held and may themselves log or (un)register.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<const SinkList> sinks = std::make_shared<SinkList>();
  std::atomic<bool> systemLog{true};

  static Registry& shared() {
    static auto* registry = new Registry;  // never destroyed: loggers may run during exit
    return *registry;
  }
  std::shared_ptr<const SinkList> snapshot() {
    std::lock_guard lock(mutex);
    return sinks;
  }
};

int priority(Level level) {
  switch (level) {
    case Level::debug: return LOG_DEBUG;
    case Level::info: return LOG_INFO;
    case Level::defaultLevel: return LOG_NOTICE;
    case Level::error: return LOG_ERR;
    case Level::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

// Keeps one message on one line of the system log: a newline in a message
// cannot forge another entry.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

}  // namespace

std::string_view toString(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::defaultLevel: return "default";
    case Level::error: return "error";
    case Level::fault: return "fault";
  }
  return "default";
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(Level level, std::string_view message) const {
  auto& registry = Registry::shared();
  if (registry.systemLog.load()) {
    std::string line = "[" + printable(subsystem_) + ":" + printable(category_) + "] " + printable(message);
    // Always through "%s": the message is data, never a format.
    syslog(priority(level), "%s", line.c_str());
  }
  auto sinks = registry.snapshot();
  if (sinks->empty()) return;
  Entry entry{subsystem_, category_, level, std::string(message)};
  for (const auto& sink : *sinks) sink->write(entry);
}

void Logger::addSink(std::shared_ptr<Sink> sink) {
  if (!sink) return;
  auto& registry = Registry::shared();
  std::lock_guard lock(registry.mutex);
  if (std::find(registry.sinks->begin(), registry.sinks->end(), sink) != registry.sinks->end()) return;
  auto updated = std::make_shared<SinkList>(*registry.sinks);
  updated->push_back(std::move(sink));
  registry.sinks = std::move(updated);
}

void Logger::removeSink(const std::shared_ptr<Sink>& sink) {
  auto& registry = Registry::shared();
  std::lock_guard lock(registry.mutex);
  auto updated = std::make_shared<SinkList>(*registry.sinks);
  updated->erase(std::remove(updated->begin(), updated->end(), sink), updated->end());
  registry.sinks = std::move(updated);
}

void Logger::setSystemLogEnabled(bool enabled) { Registry::shared().systemLog.store(enabled); }

}  // namespace oxmere::platform::log
