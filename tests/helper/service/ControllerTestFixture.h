/*
 * Lets a test drive the fan controller step by step without real waiting or real fans. SetUp
 * prepares the log sink and the machine, a test may then set faults or a transport, and launch
 * builds the controller, which the command helpers need. Each command helper queues its call, runs
 * the virtual scheduler until nothing is due and hands back the decoded reply, so its effects can
 * be checked on the next line. Time moves when a test advances the scheduler. The environment's
 * callbacks read the fixture's fields when called, so later changes to those fields still take
 * effect.
 */
#pragma once

// The controller on virtual time with a simulated machine and private ownership
// files: the fixture every controller test file shares.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/policy/FanControlPolicy.h"
#include "helper/service/FanControlController.h"
#include "helper/wire/FanControlIPC.h"
#include "platform/dispatch/Queue.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedProfile.h"
#include "tests/support/Files.h"
#include "tests/support/MemorySink.h"
#include "tests/support/VirtualScheduler.h"

using namespace oxmere;
using namespace oxmere::helper;

namespace controllertest {

namespace fs = std::filesystem;
using platform::foundation::UUID;
using platform::log::Level;
using platform::process::ThermalState;
using platform::smc::SimulatedFault;
using platform::smc::SimulatedMachine;
using Code = FanControlErrorCode;
using Reason = FanControlStopReason;

inline constexpr const char* kStarted = "Cooling session started";
inline constexpr const char* kRestored = "Automatic fan control restored";
inline constexpr const char* kWillRetry = "Automatic fan recovery will retry";

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch.emplace("controller");
    dir = scratch->path();
    platform::log::Logger::setSystemLogEnabled(false);
    sink = platform::log::MemorySink::install();
    machine =
        std::make_shared<SimulatedMachine>(*platform::smc::SimulatedProfile::named("two-fan-m3"), scheduler);
    SimulatedMachine::install(machine);
  }

  // The controller goes first, while the simulated machine and the directory with its lock and
  // marker files still exist.
  void TearDown() override {
    controller.reset();
    SimulatedMachine::install(nullptr);
    scratch.reset();
  }

  std::string lockPath() const { return (dir / "fan.lock").string(); }
  std::string markerPath() const { return (dir / "fan.active").string(); }
  // Files this test creates are owned by whoever runs it; root-only trust is checked
  // by the ownership tests.
  const uid_t trustedOwner = ::geteuid();

  // Creates the controller and runs its start-up check. `connect` opens one
  // connection right after, as the listener would.
  void launch(bool connect = true) {
    FanControlController::Environment environment;
    environment.scheduler = &scheduler;
    environment.thermalState = [this] { return thermal.load(); };
    environment.lockPath = lockPath();
    environment.markerPath = markerPath();
    environment.trustedOwner = trustedOwner;
    // Counts attempts, not successes: the counter goes up even when the factory returns null or
    // throws. If several settings are on, null wins over the exception, and both win over a custom
    // transport.
    environment.makeHardware = [this]() -> std::unique_ptr<FanControlHardware> {
      ++hardwareCreated;
      if (hardwareUnavailable) return nullptr;
      if (hardwareFactoryThrows) throw std::runtime_error("the SMC went away while opening");
      if (transport) return FanControlHardware::create(transport, scheduler);
      return FanControlHardware::create(scheduler);
    };
    // Records the request and returns, so the test process lives on and can check both the status
    // and the virtual time at which it came.
    environment.exit = [this](int status) { exits.push_back({scheduler.uptime().count(), status}); };
    controller = FanControlController::create(environment);
    if (connect) controller->connectionOpened();
    scheduler.runUntilIdle();
  }

  // Sends one command, runs the queue and decodes its single reply.
  FanControlResponse call(const std::function<void(FanControlController::Reply)>& send) {
    // The results live on the heap because the controller may keep the callback after this
    // function has returned. A late or second reply then still has somewhere to go.
    auto replies = std::make_shared<std::vector<std::string>>();
    auto onQueue = std::make_shared<bool>(true);
    auto queue = controller->queue();
    send([replies, onQueue, queue](std::string reply) {
      *onQueue = *onQueue && queue->isCurrent();
      replies->push_back(std::move(reply));
    });
    scheduler.runUntilIdle();
    EXPECT_EQ(replies->size(), 1u) << "every command answers exactly once";
    EXPECT_TRUE(*onQueue) << "replies come on the controller's queue";
    if (replies->empty()) return FanControlResponse::failure(Code::helperUnavailable);
    const auto decoded = FanControlIPC::decode(replies->back());
    EXPECT_TRUE(decoded.has_value()) << replies->back();
    return decoded.value_or(FanControlResponse::failure(Code::helperUnavailable));
  }

  FanControlResponse status() {
    return call([&](auto reply) { controller->status(reply); });
  }
  FanControlResponse startMaximum(const UUID& session) {
    return call([&](auto reply) { controller->startLegacySession(session, reply); });
  }
  FanControlResponse applyBytes(const UUID& session, const std::string& bytes) {
    return call([&](auto reply) { controller->apply(session, bytes, reply); });
  }
  FanControlResponse apply(const UUID& session, const FanControlConfiguration& configuration) {
    return applyBytes(session, FanControlIPC::encode(configuration).value());
  }
  FanControlResponse heartbeat(const UUID& session) {
    return call([&](auto reply) { controller->heartbeat(session, reply); });
  }
  FanControlResponse restore() {
    return call([&](auto reply) { controller->restore(reply); });
  }
  // Empty means that the callback had not run by the time the scheduler went idle, which is
  // different from false, a shutdown that did not restore the fans.
  std::optional<bool> shutdown() {
    auto result = std::make_shared<std::optional<bool>>();
    controller->shutdown([result](bool restored) { *result = restored; });
    scheduler.runUntilIdle();
    return *result;
  }
  void close(const UUID& session) {
    controller->connectionClosed(session);
    scheduler.runUntilIdle();
  }

  // Advances virtual time, sending the owner's heartbeat every `every`.
  void advanceWithHeartbeats(const UUID& session, platform::foundation::Duration length,
                             platform::foundation::Duration every = platform::foundation::Duration(3)) {
    // Time passes first and the heartbeat follows, so the owner is silent for a whole step before
    // each one. The last step is cut to fit: length 10 with every 3 advances by 3, 3, 3 and 1,
    // with heartbeats at 3, 6, 9 and 10. A length of zero sends none, and every must be above zero
    // or the loop does not end.
    for (platform::foundation::Duration done{0}; done < length; done += every) {
      scheduler.advance(std::min(every, length - done));
      controller->heartbeat(session, nullptr);
      scheduler.runUntilIdle();
    }
  }

  bool fansAutomatic() {
    for (const auto& fan : machine->status().fans) {
      if (!FanControlPolicy::isAutomaticMode(fan.mode)) return false;
    }
    return true;
  }
  // Not the opposite of fansAutomatic: with one fan in each mode both are false, so a test for a
  // full handover should ask for the state it wants.
  bool fansManual() {
    for (const auto& fan : machine->status().fans) {
      if (fan.mode != 1) return false;
    }
    return true;
  }
  bool markerExists() const { return fs::exists(markerPath()); }
  // Whether this process could take the lock now (flock conflicts between descriptors).
  bool lockFree() {
    FanControlOwnership probe(lockPath(), markerPath(), trustedOwner);
    const bool free = probe.acquire();
    probe.release();
    return free;
  }
  // A marker as a run that died while cooling leaves it, with fan 0 left manual.
  void leaveDeadRun() {
    // The lock is given up again before the controller starts; if it were still held, the
    // controller would look at a live owner instead of a dead one. The fault then makes fan 0
    // differ from automatic, so that a recovery has something to undo.
    FanControlOwnership dead(lockPath(), markerPath(), trustedOwner);
    ASSERT_TRUE(dead.acquire());
    ASSERT_TRUE(dead.createMarker());
    dead.release();
    SimulatedFault take;
    take.kind = SimulatedFault::Kind::otherProgramTakesFan;
    take.fan = 0;
    take.amount = 4000;
    machine->addFault(take);
    ASSERT_FALSE(fansAutomatic());
  }
  int addFault(SimulatedFault::Kind kind, const std::string& key) {
    SimulatedFault fault;
    fault.kind = kind;
    fault.key = key;
    return machine->addFault(fault);
  }
  // Restores fail while this is in place: fan 0's mode never reads back.
  int breakRestore() { return addFault(SimulatedFault::Kind::failRead, "F0md"); }
  // Breaks the keys with a CPU or GPU role and leaves fan keys readable. Pass the returned ids to
  // removeFaults to bring the temperatures back.
  std::vector<int> breakTemperatures() {
    std::vector<int> ids;
    for (const auto& key : machine->keys()) {
      if (key.role == "cpu-core" || key.role == "cpu" || key.role == "gpu") {
        ids.push_back(addFault(SimulatedFault::Kind::failRead, key.name));
      }
    }
    return ids;
  }
  void removeFaults(const std::vector<int>& ids) {
    for (int id : ids) machine->removeFault(id);
  }
  // Cooling, then a restore command that fails: the controller is recovering.
  void enterRecovering(const UUID& owner, int& faultId) {
    // The fault comes after the start, so the session begins on working fans and the restore is
    // what fails. faultId is an output parameter because ASSERT macros need a function returning
    // void; they leave this helper alone, not the calling test. Removing that fault lets a later
    // restore read the mode again.
    ASSERT_TRUE(startMaximum(owner).succeeded);
    faultId = breakRestore();
    const auto reply = restore();
    ASSERT_FALSE(reply.succeeded);
    ASSERT_EQ(reply.error, Code::controlFailed);
    ASSERT_EQ(status().error, Code::controlFailed);
  }

  // Declared before the machine and the controller so that it is destroyed after them: the
  // controller's environment holds a pointer to it.
  platform::dispatch::VirtualScheduler scheduler;
  std::shared_ptr<SimulatedMachine> machine;
  std::shared_ptr<platform::log::MemorySink> sink;
  std::atomic<ThermalState> thermal{ThermalState::nominal};
  bool hardwareUnavailable = false;
  bool hardwareFactoryThrows = false;
  // When set, the hardware speaks through it instead of the process-wide transport.
  std::shared_ptr<platform::smc::Transport> transport;
  int hardwareCreated = 0;
  struct Exit {
    double uptime;
    int status;
  };
  std::vector<Exit> exits;
  std::optional<testsupport::TemporaryDirectory> scratch;
  fs::path dir;
  std::shared_ptr<FanControlController> controller;
  const UUID app = UUID::random();
  const UUID other = UUID::random();
};

inline FanControlConfiguration defaultCurveConfiguration() {
  return FanControlConfiguration::curve({FanControlConfiguration::defaultCurve});
}

}  // namespace controllertest
