/*
 * Turns commands, connection events and timer ticks into fan control, with every change of state
 * made by work on one serial queue, so none of it takes a mutex. A command passes through
 * enqueueCommand, which runs it and encodes its answer. applyConfiguration starts or changes a
 * session, watchdogTick keeps checking it, and performRestore ends it. The marker file stands for
 * fans that may still be manual, so it is created before the first fan is driven and removed after
 * the hand-back. A failed hand-back leaves isRecovering_ set, and the watchdog then retries until
 * the fans are automatic again.
 */
#include "helper/service/FanControlController.h"

#include <cstdlib>
#include <utility>

#include "helper/hardware/FanControlHardwareError.h"
#include "helper/policy/FanControlPolicy.h"
#include "helper/wire/FanControlIPC.h"
#include "helper/wire/FanControlIdentifiers.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"

namespace oxmere::helper {

using platform::foundation::Duration;
using platform::foundation::UUID;

namespace {

constexpr const char* kSessionStarted = "Cooling session started";
constexpr const char* kRestored = "Automatic fan control restored";
constexpr const char* kWillRetry = "Automatic fan recovery will retry";
constexpr const char* kNotHandedBack = "Automatic fan control not fully restored: ";
constexpr const char* kStoppingManual = "Stopping with the hand-back incomplete; the next start retries it: ";

FanControlResponse success(FanControlSnapshot snapshot) {
  return FanControlResponse::success(std::move(snapshot));
}

FanControlResponse failure(FanControlErrorCode code,
                           FanControlSnapshot snapshot = FanControlSnapshot::empty) {
  return FanControlResponse::failure(code, std::move(snapshot));
}

// Errors of the pre-start check and of the takeover, as the application sees them.
FanControlErrorCode startErrorCode(FanControlHardwareError::Case kind) {
  switch (kind) {
    case FanControlHardwareError::Case::noFans: return FanControlErrorCode::noFans;
    case FanControlHardwareError::Case::alreadyControlled: return FanControlErrorCode::alreadyControlled;
    case FanControlHardwareError::Case::unsupported: return FanControlErrorCode::unsupportedHardware;
    // Only the pre-start check brings this case here, where it reads as unsupported hardware.
    // applyConfiguration handles a failed takeover itself, because that one may have moved a fan.
    case FanControlHardwareError::Case::operationFailed: break;
  }
  return FanControlErrorCode::unsupportedHardware;
}

}  // namespace

std::shared_ptr<FanControlController> FanControlController::create(Environment environment) {
  // weak_from_this() yields nothing until a shared_ptr owns the object, so the start-up check is
  // queued here and not in the constructor.
  auto controller = std::make_shared<FanControlController>(Token{}, std::move(environment));
  // Queued before anything else can be, so it runs before any command.
  controller->queue_->async([weak = controller->weak_from_this()] {
    if (auto self = weak.lock()) self->startupCheck();
  });
  return controller;
}

std::shared_ptr<FanControlController> FanControlController::create() { return create(Environment()); }

FanControlController::FanControlController(Token, Environment environment)
    : log_(FanControlIdentifiers::helperID(), "FanControl"),
      scheduler_(environment.scheduler ? *environment.scheduler : platform::dispatch::Scheduler::system()),
      clock_(environment.clock ? *environment.clock : scheduler_.clock()),
      thermalState_(environment.thermalState
                        ? std::move(environment.thermalState)
                        : platform::process::ThermalStateProvider(&platform::process::currentThermalState)),
      makeHardware_(std::move(environment.makeHardware)),
      exit_(environment.exit ? std::move(environment.exit)
                             : ExitAction([](int status) { std::exit(status); })),
      queue_(scheduler_.makeQueue(queueLabel)),
      ownership_(std::move(environment.lockPath), std::move(environment.markerPath),
                 environment.trustedOwner),
      lastHeartbeatUptime_(clock_.uptime()) {
  // The default factory captures the address of the clock that clock_ refers to, not the
  // controller, so it does not depend on this.
  if (!makeHardware_) {
    makeHardware_ = [clock = &clock_] { return FanControlHardware::create(*clock); };
  }
}

FanControlController::~FanControlController() {
  // Handing the fans back is the work of shutdown(), which has to run before the last reference
  // goes.
  if (timer_) timer_->cancel();
}

// ---------------------------------------------------------------- entry points

void FanControlController::enqueueCommand(Reply reply,
                                          std::function<FanControlResponse(FanControlController&)> work) {
  queue_->async([weak = weak_from_this(), reply = std::move(reply), work = std::move(work)] {
    auto self = weak.lock();
    // A controller torn down meanwhile still owes its caller one answer.
    FanControlResponse response = failure(FanControlErrorCode::controlFailed);
    if (self) {
      try {
        response = work(*self);
      } catch (...) {  // the queue's thread must outlive a command that throws, and the fans go back first
        // The response still holds the controlFailed set above, because the exception came before
        // the assignment.
        self->performRestore(FanControlStopReason::hardwareChanged);
      }
    }
    if (reply) reply(FanControlIPC::encode(response));
  });
}

void FanControlController::status(Reply reply) {
  enqueueCommand(std::move(reply), [](FanControlController& self) { return self.statusResponse(); });
}

void FanControlController::startLegacySession(UUID session, Reply reply) {
  enqueueCommand(std::move(reply), [session](FanControlController& self) {
    // The same path as apply(), but with a duration and therefore an end time. When the owner
    // calls again, updateActiveConfiguration passes the full duration to setDeadline, so the time
    // starts over.
    return self.applyConfiguration(session,
                                   FanControlConfiguration::manual(FanControlPolicy::maximumCoolingLevel),
                                   FanControlPolicy::coolingDuration);
  });
}

void FanControlController::apply(UUID session, std::string encodedConfiguration, Reply reply) {
  enqueueCommand(std::move(reply),
                 [session, bytes = std::move(encodedConfiguration)](FanControlController& self) {
                   const auto configuration = FanControlIPC::decodeConfiguration(bytes);
                   if (!configuration)
                     return failure(FanControlErrorCode::controlFailed, self.currentSnapshot());
                   return self.applyConfiguration(session, *configuration, std::nullopt);
                 });
}

void FanControlController::heartbeat(UUID session, Reply reply) {
  enqueueCommand(std::move(reply), [session](FanControlController& self) {
    // A heartbeat that arrives after its session ended gets the status answer, whose snapshot
    // carries the reason for the stop.
    if (!self.isCooling_) return self.statusResponse();
    if (self.owner_ != session)
      return failure(FanControlErrorCode::alreadyControlled, self.currentSnapshot());
    // watchdogTick measures the heartbeat's age from this value, so a session other than the owner
    // must not refresh it.
    self.lastHeartbeatUptime_ = self.clock_.uptime();
    return success(self.currentSnapshot());
  });
}

void FanControlController::restore(Reply reply) {
  enqueueCommand(std::move(reply), [](FanControlController& self) {
    // A restore that was asked for passes no reason, so a later status does not report it as a
    // forced stop.
    const bool restored = self.performRestore(std::nullopt);
    FanControlResponse response = restored
                                      ? success(self.currentSnapshot())
                                      : failure(FanControlErrorCode::controlFailed, self.currentSnapshot());
    self.scheduleExitIfIdle();
    return response;
  });
}

void FanControlController::connectionOpened() {
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->connectionCount_ += 1;
    // Makes an exit check that is already waiting stale, even if this connection closes before the
    // check runs. With a check waiting for generation 4, opening makes it 5 and closing schedules
    // a new check for 6, so the old one finds 6 and does nothing.
    self->idleGeneration_ += 1;
  });
}

void FanControlController::connectionClosed(UUID session) {
  queue_->async([weak = weak_from_this(), session] {
    auto self = weak.lock();
    if (!self) return;
    // Held at zero because scheduleExitIfIdle tests for exactly 0. At -1, after a close without
    // its open, the helper would not exit while idle.
    self->connectionCount_ = std::max<int64_t>(self->connectionCount_ - 1, 0);
    // Only the owner's connection ends the session; another client may come and go while the fans
    // are driven.
    if (self->isCooling_ && self->owner_ == session) {
      self->performRestore(FanControlStopReason::appDisconnected);
    }
    self->scheduleExitIfIdle();
  });
}

void FanControlController::shutdown(std::function<void(bool restored)> completion) {
  queue_->async([weak = weak_from_this(), completion = std::move(completion)] {
    auto self = weak.lock();
    bool restored = false;
    if (self) {
      // With no session, no recovery and no lock held, this process has nothing to hand back, so
      // it reports success without opening the hardware.
      if (!self->isCooling_ && !self->isRecovering_ && !self->ownership_.isHeld()) {
        restored = true;
      } else {
        restored = self->performRestore(FanControlStopReason::appDisconnected);
        // The marker stays, so the next start retries what could not be handed back.
        if (!restored) self->log_.error(std::string(kStoppingManual) + self->lastHandBackFailure_);
      }
    }
    if (completion) completion(restored);
  });
}

// ---------------------------------------------------------------- state on the queue

void FanControlController::startupCheck() {
  // Without the lock the marker is left alone, since it may belong to another helper that is
  // driving the fans right now.
  if (!ownership_.acquire()) {
    scheduleExitIfIdle();
    return;
  }
  if (ownership_.markerExists()) {
    // An earlier run died while it drove the fans.
    isRecovering_ = true;
    createHardware();
    if (performRestore(FanControlStopReason::recovery)) {
      scheduleExitIfIdle();
    } else {
      startWatchdog();
    }
    return;
  }
  // The lock was needed only to judge the marker. Kept while idle, it would shut out another
  // helper.
  ownership_.release();
  scheduleExitIfIdle();
}

void FanControlController::createHardware() {
  try {
    hardware_ = makeHardware_();
  } catch (...) {  // the factory is injected code; a throw must not unwind a command half done
    hardware_.reset();
  }
}

// Does not open the hardware itself. After a failed start has reset hardware_, the answer holds
// just the session fields.
FanControlSnapshot FanControlController::currentSnapshot() {
  if (hardware_) {
    auto snapshot =
        hardware_->snapshot(isCooling_, endsAt_, lastStopReason_, coolingLevel_, activeConfiguration_);
    if (snapshot) return std::move(*snapshot);
    // Otherwise the snapshot without readings.
  }
  FanControlSnapshot snapshot;
  snapshot.isCooling = isCooling_;
  snapshot.endsAt = endsAt_;
  snapshot.stopReason = lastStopReason_;
  snapshot.coolingLevel = coolingLevel_;
  snapshot.configuration = activeConfiguration_;
  return snapshot;
}

// Leaves isCooling_, isRecovering_ and lastStopReason_ to the caller, because success and failure
// of a restore set them differently.
void FanControlController::clearSessionFields() {
  owner_.reset();
  coolingLevel_.reset();
  activeConfiguration_.reset();
  endsAt_.reset();
  endsAtUptime_.reset();
  verificationFailures_ = 0;
  temperatureFailures_ = 0;
}

// Returns true when the fans are confirmed automatic and the marker is gone, or when there was
// nothing to restore. On false after a tried hand-back, the lock is kept and the controller is
// recovering. Calling it again is how every retry works.
bool FanControlController::performRestore(std::optional<FanControlStopReason> reason) {
  // During a session the lock is already held and this succeeds at once. When it fails, no state
  // has been changed.
  if (!ownership_.acquire()) return false;
  // Nothing was driven, so the last stop reason stays as it is and a status can still report it.
  if (!ownership_.markerExists() && !isCooling_ && !isRecovering_) {
    ownership_.release();
    return true;
  }
  if (!hardware_) createHardware();
  // Each fan goes back on its own; the marker goes only once all are confirmed automatic.
  FanControlHardware::HandBack handBack;
  if (hardware_) {
    handBack = hardware_->handBack();
  } else {
    handBack.problem = "the SMC cannot be opened";
  }
  // The marker goes last: if the process dies between the two steps, the next start just hands the
  // fans back once more. A marker that cannot be removed counts as a failed restore, although the
  // fans are automatic, so that the removal is tried again.
  if (handBack.complete && !ownership_.removeMarker()) handBack.problem = "the marker file cannot be removed";
  const bool restored = handBack.complete && !handBack.problem;
  if (restored) {
    lastHandBackFailure_.clear();
    isCooling_ = false;
    isRecovering_ = false;
    clearSessionFields();
    lastStopReason_ = reason;
    // Released after the marker is removed, so that the next holder of the lock does not take a
    // finished session for a dead one.
    ownership_.release();
    // Relies on both flags being cleared above; with either still set the timer would keep
    // running.
    stopWatchdogIfIdle();
    log_.notice(kRestored);
    return true;
  }
  // The session is over for its owner even though fans may still be manual. With isCooling_ false,
  // a new configuration takes the marker path in applyConfiguration and cannot resume driving. The
  // given reason is not stored; the watchdog's successful retry records recovery instead.
  isRecovering_ = true;
  isCooling_ = false;
  clearSessionFields();
  startWatchdog();
  // Said again only when it changes, not on every retry.
  const std::string failure = handBack.describe();
  if (failure != lastHandBackFailure_) {
    lastHandBackFailure_ = failure;
    log_.error(std::string(kNotHandedBack) + failure);
  }
  log_.error(kWillRetry);
  return false;
}

FanControlResponse FanControlController::statusResponse() {
  if (isRecovering_) return failure(FanControlErrorCode::controlFailed, currentSnapshot());
  if (isCooling_) return success(currentSnapshot());

  // An idle controller does not hold the lock, so it is taken here to find out whether another
  // process does. A refusal is reported as control by someone else.
  if (!ownership_.acquire()) return failure(FanControlErrorCode::alreadyControlled);
  if (ownership_.markerExists()) {
    isRecovering_ = true;
    // Started before the attempt so that retries are in place whatever happens. performRestore
    // stops the timer again on success, and isRecovering_ then tells which answer to give.
    startWatchdog();
    performRestore(FanControlStopReason::recovery);
    return isRecovering_ ? failure(FanControlErrorCode::controlFailed, currentSnapshot())
                         : success(currentSnapshot());
  }
  ownership_.release();  // status never keeps the lock
  // Kept after the call, so repeated status requests reuse the same hardware object.
  if (!hardware_) createHardware();
  if (!hardware_) return failure(FanControlErrorCode::unsupportedHardware);

  auto read = hardware_->snapshot(false, std::nullopt, lastStopReason_, std::nullopt, std::nullopt);
  if (!read) {
    switch (read.error().kind()) {
      case FanControlHardwareError::Case::noFans: return failure(FanControlErrorCode::noFans);
      case FanControlHardwareError::Case::unsupported:
        return failure(FanControlErrorCode::unsupportedHardware);
      // Covers the remaining kinds, among them a read that failed although the hardware is
      // supported.
      default: return failure(FanControlErrorCode::controlFailed);
    }
  }
  FanControlSnapshot snapshot = std::move(*read);
  for (const auto& fan : snapshot.fans) {
    // Another program drives the fans.
    if (fan.isManuallyControlled) return failure(FanControlErrorCode::alreadyControlled, snapshot);
  }
  return success(std::move(snapshot));
}

// ---------------------------------------------------------------- session start and change

std::optional<int64_t> FanControlController::levelFor(const FanControlConfiguration& configuration,
                                                      std::optional<int64_t> previousLevel) {
  if (configuration.mode == FanControlMode::manual) return configuration.manualLevel;
  // A curve needs temperatures and so an open hardware object, while a manual level above needs
  // neither. System mode has no level at all.
  if (configuration.mode != FanControlMode::curve || !hardware_) return std::nullopt;
  return FanControlPolicy::curveCoolingLevel(configuration.curves, hardware_->readTemperatures(),
                                             previousLevel);
}

// Stores the end on both clocks, because watchdogTick needs the monotonic one when the wall clock
// is changed. A duration of 600 s set at uptime 1000 gives endsAtUptime_ 1600. Without a duration
// the session has no end time, and the other watchdog checks decide when it stops.
void FanControlController::setDeadline(std::optional<Duration> duration) {
  const Duration uptime = clock_.uptime();
  if (duration) {
    endsAt_ = clock_.now().addingTimeInterval(duration->count());
    endsAtUptime_ = uptime + *duration;
  } else {
    endsAt_.reset();
    endsAtUptime_.reset();
  }
  // Counts the start or change as a heartbeat. Otherwise the age would run from an earlier
  // session's beat or from construction, and the first tick could end the new session.
  lastHeartbeatUptime_ = uptime;
  verificationFailures_ = 0;
  temperatureFailures_ = 0;
  lastStopReason_.reset();
}

FanControlResponse FanControlController::applyConfiguration(const UUID& session,
                                                            const FanControlConfiguration& configuration,
                                                            std::optional<Duration> duration) {
  if (!FanControlPolicy::validConfiguration(configuration))
    return failure(FanControlErrorCode::controlFailed);

  // Placed before the owner check, so that any session may return the fans to automatic control,
  // as restore() allows.
  if (configuration.mode == FanControlMode::system) {
    return performRestore(std::nullopt) ? success(currentSnapshot())
                                        : failure(FanControlErrorCode::controlFailed, currentSnapshot());
  }

  if (isCooling_) {
    if (owner_ == session) return updateActiveConfiguration(configuration, duration);
    return failure(FanControlErrorCode::alreadyControlled, currentSnapshot());
  }

  // Idle or recovering. The order is fixed: lock, automatic check, marker, drive.
  if (!ownership_.acquire()) return failure(FanControlErrorCode::alreadyControlled);

  if (ownership_.markerExists()) {
    isRecovering_ = true;
    startWatchdog();
    performRestore(FanControlStopReason::recovery);
    // Whatever the outcome the application sends its configuration again.
    return failure(FanControlErrorCode::controlFailed, currentSnapshot());
  }

  // Replaces an object left over from a status call, so each session starts with newly created
  // hardware.
  createHardware();
  if (!hardware_) {
    ownership_.release();
    return failure(FanControlErrorCode::unsupportedHardware);
  }

  if (const auto automatic = hardware_->validateAutomaticControl(); !automatic) {
    ownership_.release();
    return failure(startErrorCode(automatic.error().kind()));
  }

  // Must come before the first fan is driven. Dying right after this costs one needless hand-back
  // at the next start; with the order reversed, fans could stay manual with nothing to show it.
  if (!ownership_.createMarker()) {
    ownership_.release();
    return failure(FanControlErrorCode::controlFailed);
  }

  const auto level = levelFor(configuration, std::nullopt);
  if (!level) {
    // No fan has been driven yet, so the marker and the lock can go without a restore.
    finishFailedStart(false);
    return failure(FanControlErrorCode::controlFailed);
  }

  if (const auto started = hardware_->startCooling(*level); !started) {
    const auto kind = started.error().kind();
    // Only operationFailed is treated as a takeover that may have stopped half way. The other
    // kinds count as refusals that left the fans alone, so finishFailedStart skips the restore for
    // them.
    if (kind != FanControlHardwareError::Case::operationFailed) {
      finishFailedStart(false);
      return failure(startErrorCode(kind));
    }
    finishFailedStart(true);
    return failure(FanControlErrorCode::controlFailed, currentSnapshot());
  }

  // Session fields are set only once the fans have accepted the level, so a failed start leaves no
  // owner behind.
  owner_ = session;
  isCooling_ = true;
  coolingLevel_ = *level;
  activeConfiguration_ = configuration;
  isRecovering_ = false;
  setDeadline(duration);
  startWatchdog();
  log_.notice(kSessionStarted);
  return success(currentSnapshot());
}

FanControlResponse FanControlController::updateActiveConfiguration(
    const FanControlConfiguration& configuration, std::optional<Duration> duration) {
  if (!hardware_) createHardware();
  if (!hardware_ || configuration.mode == FanControlMode::system) {
    return failure(FanControlErrorCode::controlFailed, currentSnapshot());
  }
  // A changed curve is evaluated afresh, without the level in force.
  const auto level = levelFor(configuration, std::nullopt);
  // The running session goes on unchanged here, with its old configuration, level and end time.
  if (!level) return failure(FanControlErrorCode::controlFailed, currentSnapshot());

  if (!hardware_->updateCooling(*level).ok()) {
    // After a failed write the state of the fans is unknown, so the session ends instead of
    // falling back to the old level.
    performRestore(FanControlStopReason::hardwareChanged);
    return failure(FanControlErrorCode::controlFailed, currentSnapshot());
  }

  activeConfiguration_ = configuration;
  coolingLevel_ = *level;
  setDeadline(duration);
  return success(currentSnapshot());
}

// Undoes a start that created the marker but never became a session. The flag says whether a fan
// may have been touched; if so, the marker goes only after restoreAutomatic succeeds, and a
// missing hardware object counts as a failed restore.
void FanControlController::finishFailedStart(bool mayHaveChangedHardware) {
  if (mayHaveChangedHardware && (!hardware_ || !hardware_->restoreAutomatic())) {
    // Marker and lock stay; the watchdog retries the restore.
    isRecovering_ = true;
    startWatchdog();
    return;
  }
  ownership_.removeMarker();
  ownership_.release();
  hardware_.reset();
  isRecovering_ = false;
  stopWatchdogIfIdle();
}

// ---------------------------------------------------------------- watchdog and idle exit

void FanControlController::startWatchdog() {
  // Callers need not know whether the timer runs. A second timer would double the ticks and so the
  // failure counts.
  if (timer_) return;
  timer_ = platform::dispatch::TimerSource::create(queue_);
  timer_->schedule(watchdogInterval, watchdogInterval, watchdogLeeway);
  // The controller owns the timer and the timer owns this handler, so a strong reference would
  // keep all of them alive for good.
  timer_->setEventHandler([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->watchdogTick();
  });
  timer_->resume();
}

void FanControlController::stopWatchdogIfIdle() {
  // Recovery needs the timer as much as a session does, because the ticks are what retry the
  // restore.
  if (isCooling_ || isRecovering_) return;
  if (timer_) {
    // May run inside the timer's own handler, when a tick ends the session.
    timer_->cancel();
    timer_.reset();
  }
}

// One tick does one of two jobs: while recovering it retries the hand-back, and while cooling it
// follows the curve, checks the fans and asks the policy whether to stop. The two are never mixed,
// since performRestore clears isCooling_ whenever it sets isRecovering_.
void FanControlController::watchdogTick() {
  if (isRecovering_) {
    if (performRestore(FanControlStopReason::recovery)) scheduleExitIfIdle();
    return;
  }
  if (!isCooling_) {
    stopWatchdogIfIdle();
    return;
  }

  bool verify = true;
  if (activeConfiguration_ && activeConfiguration_->mode == FanControlMode::curve && hardware_) {
    // The level in force is passed along here, unlike at a start or a change, so the policy can
    // take it into account.
    const auto level = levelFor(*activeConfiguration_, coolingLevel_);
    if (!level) {
      // The fans keep their last level and are still verified below. The count of failures in a
      // row goes to the policy, and one good reading sets it back to 0.
      temperatureFailures_ += 1;
    } else if (level == coolingLevel_) {
      temperatureFailures_ = 0;
    } else {
      temperatureFailures_ = 0;
      if (!hardware_->updateCooling(*level).ok()) {
        performRestore(FanControlStopReason::hardwareChanged);
        return;
      }
      coolingLevel_ = *level;
      verificationFailures_ = 0;
      // A level written in this tick is not checked until the next one.
      verify = false;
    }
  }
  if (verify) {
    // A missing hardware object counts as a failed check, so a session cannot go on unverified.
    if (hardware_ && hardware_->coolingIsIntact()) {
      verificationFailures_ = 0;
    } else {
      verificationFailures_ += 1;
    }
  }

  // Read once, so the end test and the heartbeat age use the same instant. With an end at 12:10
  // and endsAtUptime_ 1600, a wall clock set back an hour shows 11:10 at uptime 1600; moment is
  // then 12:10 itself, and the end counts as reached.
  const Duration uptime = clock_.uptime();
  // Past the end on the monotonic clock the session ends even if the wall clock went
  // back; before it, the wall clock moved forward past the end ends it too.
  const platform::foundation::Date moment =
      (endsAt_ && endsAtUptime_ && *endsAtUptime_ <= uptime) ? *endsAt_ : clock_.now();
  const Duration heartbeatAge = std::max(Duration::zero(), uptime - lastHeartbeatUptime_);
  const auto reason = FanControlPolicy::restoreReason(moment, endsAt_, heartbeatAge, verificationFailures_,
                                                      temperatureFailures_, thermalState_());
  // If this restore fails, isRecovering_ is set and the next tick goes straight to the retry.
  if (reason) performRestore(*reason);
}

void FanControlController::scheduleExitIfIdle() {
  if (connectionCount_ != 0 || isCooling_ || isRecovering_) return;
  // Each call replaces the checks before it. Two calls within the delay take generations 7 and 8,
  // and only the check for 8 can exit.
  const uint64_t generation = ++idleGeneration_;
  queue_->asyncAfter(idleExitDelay, [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self) return;
    // The state is tested again because a command may have started a session or a recovery during
    // the delay without changing the generation.
    if (self->idleGeneration_ == generation && self->connectionCount_ == 0 && !self->isCooling_ &&
        !self->isRecovering_) {
      self->exit_(0);
    }
  });
}

}  // namespace oxmere::helper
