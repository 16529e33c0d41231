#include "platform/smc/Transport.h"

#include <mutex>

#include "platform/smc/hwmon/HwmonTransport.h"

namespace oxmere::platform::smc {
namespace {

std::mutex& transportMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Transport>& installed() {
  static std::shared_ptr<Transport> transport;
  return transport;
}

// Whether a transport (or none) was chosen; until then the real one is looked for.
bool& chosen() {
  static bool value = false;
  return value;
}

std::shared_ptr<Transport> installedTransport(bool& wasChosen) {
  std::lock_guard lock(transportMutex());
  wasChosen = chosen();
  return installed();
}

}  // namespace

std::shared_ptr<Transport> currentTransport() {
  bool wasChosen = false;
  if (auto transport = installedTransport(wasChosen); transport || wasChosen) return transport;
  // Serializes first use so that two threads do not both look for the device.
  static std::mutex defaultMutex;
  std::lock_guard lock(defaultMutex);
  if (auto transport = installedTransport(wasChosen); transport || wasChosen) return transport;
  auto found = hwmon::findHwmonDevice();
  if (!found.device) return nullptr;  // no SMC: callers answer as on a machine without one
  auto transport = std::make_shared<hwmon::HwmonTransport>(std::move(*found.device));
  setTransport(transport);
  return transport;
}

void setTransport(std::shared_ptr<Transport> transport) {
  std::lock_guard lock(transportMutex());
  installed() = std::move(transport);
  chosen() = true;
}

}  // namespace oxmere::platform::smc
