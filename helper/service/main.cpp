// fan-control-helper: the root daemon that drives the fans for the application.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string_view>

#include "helper/policy/FanControlPolicy.h"
#include "helper/service/FanControlController.h"
#include "helper/service/FanControlListenerDelegate.h"
#include "helper/service/FanControlSession.h"
#include "helper/smc/SMCValueCodec.h"
#include "helper/wire/FanControlConfiguration.h"
#include "helper/wire/FanControlIdentifiers.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/ServicePath.h"
#include "platform/log/Logger.h"
#include "platform/smc/simulated/SimulatedMachine.h"

#ifndef OXMERE_ADMITTED_CLIENT
#error "OXMERE_ADMITTED_CLIENT (the one program allowed to connect) must be set by the build"
#endif

namespace {

// The published listener, for the exit path (which runs on the controller's queue).
std::atomic<platform::ipc::Listener*> publishedListener{nullptr};

// Ends the process. Closing the listener first removes the socket file it bound and
// closes every connection; its threads only hand work to the controller's queue, so
// this may run there. The exit skips static destructors, which other threads of the
// process may still be using.
[[noreturn]] void endProcess(int status) {
  if (auto* listener = publishedListener.exchange(nullptr)) listener->invalidate();
  std::fflush(nullptr);
  std::_Exit(status);
}

bool runSelfTest() {
  if (!FanControlIdentifiers::helperID().ends_with(".fan-control")) return false;
  if (FanControlPolicy::coolingDuration != 900) return false;
  if (!FanControlPolicy::validCoolingLevel(FanControlPolicy::defaultCoolingLevel)) return false;
  if (!FanControlPolicy::validConfiguration(
          FanControlConfiguration::curve({FanControlConfiguration::defaultCurve}))) {
    return false;
  }
  const auto bytes = SMCValueCodec::encode(4800, "flt ", 4);
  if (!bytes) return false;
  const auto value = SMCValueCodec::decode(*bytes, "flt ");
  if (!value || *value != 4800) return false;
  std::cout << "fan-control-helper: ok\n" << std::flush;
  return true;
}

std::shared_ptr<platform::dispatch::SignalSource> restoreOnSignal(
    int signalNumber, const std::shared_ptr<FanControlController>& controller) {
  auto source = platform::dispatch::SignalSource::create(signalNumber,
                                                         platform::dispatch::Scheduler::system().mainQueue());
  source->setEventHandler([weak = std::weak_ptr<FanControlController>(controller)] {
    auto controller = weak.lock();
    if (!controller) return;
    // Exits only once the fans are automatic; otherwise the watchdog keeps retrying
    // and a later signal tries again.
    controller->shutdown([](bool restored) {
      if (restored) endProcess(0);
    });
  });
  source->resume();
  return source;
}

}  // namespace

int main(int argc, char** argv) {
  const platform::log::Logger log(FanControlIdentifiers::helperID(), "FanControl");

  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--selftest") return runSelfTest() ? 0 : 1;
  }
  if (geteuid() != 0) {
    log.error("The helper must run as root");
    return 1;
  }

  // On Linux the SMC is the simulated machine (a state file shared with smc-sim when
  // OXMERE_SMC_STATE names one); it also answers sysctl and the thermal state.
  platform::smc::SimulatedMachine::installDefault();

  FanControlController::Environment environment;
  environment.thermalState = [] { return platform::smc::simulatedThermalState(); };
  environment.exit = [](int status) { endProcess(status); };
  const auto controller = FanControlController::create(std::move(environment));

  FanControlListenerDelegate delegate(controller);
  std::unique_ptr<platform::ipc::Listener> listener;
  try {
    platform::ipc::Listener::Options options{
        .socketPath = platform::ipc::servicePath(FanControlIdentifiers::helperID()),
        .admittedExecutable = OXMERE_ADMITTED_CLIENT,
        .methods = FanControlSession::methodTable(),
    };
    listener = std::make_unique<platform::ipc::Listener>(std::move(options), delegate);
  } catch (const std::exception& error) {
    std::cerr << "fan-control-helper: cannot publish the service: " << error.what() << "\n";
    // Let the start-up check (which may be restoring the fans) finish first.
    controller->queue()->sync([] {});
    std::fflush(nullptr);
    std::_Exit(1);
  }
  publishedListener = listener.get();
  listener->activate();

  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  const auto termination = restoreOnSignal(SIGTERM, controller);
  const auto interruption = restoreOnSignal(SIGINT, controller);

  platform::dispatch::Scheduler::system().runMain();
  endProcess(0);
}
