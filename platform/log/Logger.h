#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace oxmere::platform::log {

// Levels of the unified log, in rising severity. `defaultLevel` is the log's
// "default" level (what a plain log call uses).
enum class Level { debug, info, defaultLevel, error, fault };

std::string_view toString(Level level);

// One message as the sinks receive it.
struct Entry {
  std::string subsystem;
  std::string category;
  Level level = Level::defaultLevel;
  std::string message;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Receives every message of every Logger in the process. write() may be called
// from any thread, concurrently.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Entry& entry) = 0;
};

// A logger for one subsystem and category. Messages go to syslog(3) (as
// "[subsystem:category] message", control characters replaced by spaces, at a
// priority matching the level) and to every registered sink. Cheap to create
// and copy; thread-safe.
class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void log(Level level, std::string_view message) const;
  void notice(std::string_view message) const { log(Level::defaultLevel, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void debug(std::string_view message) const { log(Level::debug, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void fault(std::string_view message) const { log(Level::fault, message); }

  // Process-wide registration of sinks; adding a sink twice has no effect.
  static void addSink(std::shared_ptr<Sink> sink);
  static void removeSink(const std::shared_ptr<Sink>& sink);

  // Whether messages also go to syslog (on by default). Tests may turn it off.
  static void setSystemLogEnabled(bool enabled);

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace oxmere::platform::log
