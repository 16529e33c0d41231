#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/hardware/FanControlHardware.h"
#include "helper/records/FanControlConfiguration.h"
#include "helper/records/FanControlResponse.h"
#include "helper/records/FanControlSnapshot.h"
#include "helper/records/FanControlStopReason.h"
#include "helper/service/FanControlOwnership.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Duration.h"
#include "platform/foundation/UUID.h"
#include "platform/log/Logger.h"
#include "platform/process/Clock.h"
#include "platform/process/ThermalState.h"

namespace oxmere::platform::dispatch {
class Queue;
class TimerSource;
}  // namespace oxmere::platform::dispatch

namespace oxmere::helper {

// The helper's single state machine: who may drive the fans, the cooling sessions,
// the ownership files, the once-a-second watchdog and the exit of an idle helper.
//
// Every entry point returns at once and does its work on one serial queue
// ("com.oxmere.fan-control.helper"), the only place where the controller's state,
// the hardware and the ownership files are touched. Each command's reply is called
// exactly once, on that queue, with the encoded FanControlResponse. The first work
// queued, in construction, is the start-up check that restores fans a dead run left
// under manual control, so it runs before any command.
//
// Created through create() and held by shared_ptr: work that outlives a call (the
// start-up check, the watchdog, the idle check) holds the controller weakly and does
// nothing once it is gone.
class FanControlController : public std::enable_shared_from_this<FanControlController> {
 public:
  using Reply = std::function<void(std::string encodedResponse)>;
  using HardwareFactory = std::function<std::unique_ptr<FanControlHardware>()>;
  using ExitAction = std::function<void(int status)>;

  static constexpr const char* queueLabel = "com.oxmere.fan-control.helper";
  static constexpr platform::foundation::Duration watchdogInterval{1};
  static constexpr platform::foundation::Duration watchdogLeeway{0.1};
  static constexpr platform::foundation::Duration idleExitDelay{1};
  // The exit status of a helper stopped while a fan could not be handed back.
  static constexpr int handBackIncompleteStatus = 3;

  // Where the controller gets its queue, time, thermal state, files, hardware and
  // exit from. Empty members take the daemon's defaults.
  struct Environment {
    // Null: the system scheduler.
    platform::dispatch::Scheduler* scheduler = nullptr;
    // Null: the scheduler's clock (a VirtualScheduler is its own clock).
    platform::process::Clock* clock = nullptr;
    // Empty: platform::process::currentThermalState.
    platform::process::ThermalStateProvider thermalState;
    std::string lockPath = FanControlOwnership::defaultLockPath;
    std::string markerPath = FanControlOwnership::defaultMarkerPath;
    // The only owner whose ownership files are trusted: root for the daemon; a test
    // running as an ordinary user passes its own.
    uid_t trustedOwner = 0;
    // Empty: FanControlHardware::create(clock). May yield null; a throw counts as null.
    HardwareFactory makeHardware;
    // Empty: std::exit. Called on the queue when the idle helper ends.
    ExitAction exit;
  };

  static std::shared_ptr<FanControlController> create(Environment environment);
  // The daemon's controller: system scheduler and clocks, the fixed paths.
  static std::shared_ptr<FanControlController> create();
  ~FanControlController();

  FanControlController(const FanControlController&) = delete;
  FanControlController& operator=(const FanControlController&) = delete;

  // ---- entry points: thread-safe, return at once, work on the queue ----
  void status(Reply reply);
  // Timed maximum cooling for the session; sent again by its owner it renews the end time.
  void startLegacySession(platform::foundation::UUID session, Reply reply);
  void apply(platform::foundation::UUID session, std::string encodedConfiguration, Reply reply);
  void heartbeat(platform::foundation::UUID session, Reply reply);
  // Hands the fans back to automatic control, whichever session asks.
  void restore(Reply reply);
  void connectionOpened();
  void connectionClosed(platform::foundation::UUID session);
  // Restores before the process exits; the completion (on the queue) says whether the
  // fans are back under automatic control. Bounded: it hands back every fan it can
  // once, and what it could not stays marked for the next start.
  void shutdown(std::function<void(bool restored)> completion);

  const std::shared_ptr<platform::dispatch::Queue>& queue() const { return queue_; }

 private:
  struct Token {};

 public:
  FanControlController(Token, Environment environment);

 private:
  // ---- run on the queue only ----
  void startupCheck();
  FanControlResponse statusResponse();
  FanControlSnapshot currentSnapshot();
  bool performRestore(std::optional<FanControlStopReason> reason);
  FanControlResponse applyConfiguration(const platform::foundation::UUID& session,
                                        const FanControlConfiguration& configuration,
                                        std::optional<platform::foundation::Duration> duration);
  FanControlResponse updateActiveConfiguration(const FanControlConfiguration& configuration,
                                               std::optional<platform::foundation::Duration> duration);
  void finishFailedStart(bool mayHaveChangedHardware);
  void startWatchdog();
  void stopWatchdogIfIdle();
  void watchdogTick();
  void scheduleExitIfIdle();

  void createHardware();
  // The level a configuration asks for now; none when a curve cannot give one.
  std::optional<int64_t> levelFor(const FanControlConfiguration& configuration,
                                  std::optional<int64_t> previousLevel);
  void setDeadline(std::optional<platform::foundation::Duration> duration);
  void clearSessionFields();
  // Runs `work` on the queue with the controller, or replies the fallback failure when
  // the controller is gone.
  void enqueueCommand(Reply reply, std::function<FanControlResponse(FanControlController&)> work);

  platform::log::Logger log_;
  platform::dispatch::Scheduler& scheduler_;
  platform::process::Clock& clock_;
  platform::process::ThermalStateProvider thermalState_;
  HardwareFactory makeHardware_;
  ExitAction exit_;
  std::shared_ptr<platform::dispatch::Queue> queue_;

  FanControlOwnership ownership_;
  std::unique_ptr<FanControlHardware> hardware_;
  std::optional<platform::foundation::UUID> owner_;
  bool isCooling_ = false;
  bool isRecovering_ = false;
  std::optional<platform::foundation::Date> endsAt_;
  std::optional<platform::foundation::Duration> endsAtUptime_;
  platform::foundation::Duration lastHeartbeatUptime_{0};
  int64_t verificationFailures_ = 0;
  int64_t temperatureFailures_ = 0;
  std::optional<FanControlStopReason> lastStopReason_;
  // What the last failed hand-back left manual and why, as last logged.
  std::string lastHandBackFailure_;
  std::optional<int64_t> coolingLevel_;
  std::optional<FanControlConfiguration> activeConfiguration_;
  int64_t connectionCount_ = 0;
  uint64_t idleGeneration_ = 0;
  std::shared_ptr<platform::dispatch::TimerSource> timer_;
};

}  // namespace oxmere::helper
