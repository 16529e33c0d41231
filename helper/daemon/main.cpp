// fan-control-helper: the root daemon that drives the fans for the application.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helper/daemon/DeviceTreeOverlay.h"
#include "helper/daemon/FanControlListenerDelegate.h"
#include "helper/daemon/FanControlSession.h"
#include "helper/policy/FanControlPolicy.h"
#include "helper/records/FanControlConfiguration.h"
#include "helper/service/FanControlController.h"
#include "helper/smc/SMCClient.h"
#include "helper/smc/SMCValueCodec.h"
#include "helper/wire/FanControlIdentifiers.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/ServicePath.h"
#include "platform/log/Logger.h"
#include "platform/smc/TransportSelection.h"

#ifndef OXMERE_ADMITTED_CLIENT
#error "OXMERE_ADMITTED_CLIENT (the one program allowed to connect) must be set by the build"
#endif
#ifndef OXMERE_VERSION
#define OXMERE_VERSION "unknown"
#endif

namespace oxmere::helper {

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

constexpr std::string_view kUsage =
    "usage: fan-control-helper [--selftest | --probe | --device-tree-overlay | --help | --version]\n"
    "\n"
    "Without arguments, runs the fan-control daemon (as root, normally started by the\n"
    "service manager). It serves only its admitted client program,\n"
    "  " OXMERE_ADMITTED_CLIENT
    "\n"
    "and hands the fans back to automatic control when it stops.\n"
    "\n"
    "  --selftest  check the built-in limits and the SMC value codec; prints\n"
    "              \"fan-control-helper: ok\" and exits 0 when they hold (any user)\n"
    "  --probe     say which SMC the helper would use and what it finds there\n"
    "  --device-tree-overlay\n"
    "              print a device tree overlay adding this chip's CPU temperature\n"
    "              keys for macsmc_hwmon (any user)\n"
    "  --help      print this help\n"
    "  --version   print the version\n"
    "\n"
    "exit status: 0 success, 1 self-test or probe failed, not root, or the service\n"
    "cannot be published; 2 bad arguments; 3 stopped while a fan could not be handed\n"
    "back to automatic control (the next start retries it)\n";

bool runSelfTest() {
  if (!FanControlIdentifiers::helperID().ends_with(".fan-control")) return false;
  if (FanControlPolicy::coolingDuration != platform::foundation::Duration(900)) return false;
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
    // Every fan that can be is handed back first. One that cannot does not keep the
    // process alive: the marker stays for the next start, and the status says so.
    controller->shutdown(
        [](bool restored) { endProcess(restored ? 0 : FanControlController::handBackIncompleteStatus); });
  });
  source->resume();
  return source;
}

// Says which SMC the helper would use and what it finds there, through the same
// client the helper drives the fans with. Exits 0 when there is an SMC to use.
int runProbe() {
  const auto selection = platform::smc::selectTransport(platform::smc::TransportRequest::fromEnvironment());
  std::cout << selection.summary() << "\n";
  if (!selection.transport) {
    std::cout << std::flush;
    return 1;
  }
  platform::smc::install(selection);
  const auto client = SMCClient::create(selection.transport);
  if (!client) {
    std::cout << "the SMC cannot be opened\n" << std::flush;
    return 1;
  }
  auto value = [&](const std::string& name) -> std::string {
    const auto key = client->key(name);
    const auto read = key ? client->readValue(*key) : std::nullopt;
    if (!read) return "?";
    return std::to_string(static_cast<long long>(*read));
  };
  const auto count = client->key("FNum");
  const int fans = count ? static_cast<int>(client->readValue(*count).value_or(0)) : 0;
  std::cout << "fans: " << fans << "\n";
  for (int i = 0; i < fans && i < 16; ++i) {
    const std::string prefix = "F" + std::to_string(i);
    std::string mode = "none";
    for (const char* suffix : {"md", "Md"})
      if (client->key(prefix + suffix)) mode = prefix + suffix;
    std::cout << "  fan " << i << ": " << value(prefix + "Ac") << " rpm, range " << value(prefix + "Mn")
              << "-" << value(prefix + "Mx") << " rpm, target " << value(prefix + "Tg") << " rpm, mode key "
              << mode << "\n";
  }
  std::string temperatures;
  for (const auto& key : client->keys([](std::string_view name) { return name.starts_with("T"); }))
    temperatures += " " + key.name;
  std::cout << "temperature keys:" << (temperatures.empty() ? " none" : temperatures) << "\n";
  for (const auto& limit : selection.limits) std::cout << "cannot: " << limit << "\n";
  for (const auto& note : selection.notes) std::cout << "note: " << note << "\n";
  std::cout << std::flush;
  return 0;
}

}  // namespace

}  // namespace oxmere::helper

using namespace oxmere;
using namespace oxmere::helper;

int main(int argc, char** argv) {
  const platform::log::Logger log(FanControlIdentifiers::helperID(), "FanControl");

  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--selftest") return runSelfTest() ? 0 : 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--probe") return runProbe();
    if (std::string_view(argv[i]) == "--device-tree-overlay") {
      const auto request = platform::smc::TransportRequest::fromEnvironment();
      const auto overlay = deviceTreeOverlay(request.sysfsRoot, request.procRoot);
      (overlay.ok ? std::cout : std::cerr) << (overlay.ok ? "" : "fan-control-helper: ") << overlay.text
                                           << (overlay.ok ? "" : "\n") << std::flush;
      return overlay.ok ? 0 : 1;
    }
  }
  // Checked before anything is opened: a mistyped switch must not start the daemon.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage << std::flush;
      return 0;
    }
    if (argument == "--version") {
      std::cout << "fan-control-helper " OXMERE_VERSION "\n" << std::flush;
      return 0;
    }
  }
  if (argc > 1) {
    std::cerr << "fan-control-helper: unknown argument '" << argv[1] << "'\n" << kUsage << std::flush;
    return 2;
  }
  if (geteuid() != 0) {
    log.error("The helper must run as root");
    std::cerr << "fan-control-helper: must run as root (it is started by the service manager)\n";
    return 1;
  }

  // The kernel's SMC driver, or the simulated machine when the environment asks
  // for it; with neither, every command answers as on a Mac without an SMC.
  const auto smc = platform::smc::selectTransport(platform::smc::TransportRequest::fromEnvironment());
  platform::smc::install(smc);
  // Under the service manager the log says enough; started by hand, say what was found.
  if (::isatty(STDERR_FILENO) == 1) {
    std::cerr << "fan-control-helper: " << smc.summary() << "\n"
              << "fan-control-helper: serving "
              << platform::ipc::servicePath(FanControlIdentifiers::helperID()) << " for "
              << OXMERE_ADMITTED_CLIENT << "; exits about a second after its last client leaves\n";
    if (!smc.transport)
      std::cerr << "fan-control-helper: no fans to drive; OXMERE_SMC_STATE names a simulated machine"
                   " (see smc-sim(1))\n";
  }

  FanControlController::Environment environment;
  environment.thermalState = smc.thermalState;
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
