#include "platform/smc/Transport.h"

#include <mutex>

#include "platform/smc/hwmon/HwmonTransport.h"

namespace platform::smc {
namespace {

std::mutex& transportMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Transport>& installed() {
  static std::shared_ptr<Transport> transport;
  return transport;
}

std::shared_ptr<Transport> installedTransport() {
  std::lock_guard lock(transportMutex());
  return installed();
}

}  // namespace

std::shared_ptr<Transport> currentTransport() {
  if (auto transport = installedTransport()) return transport;
  // Serializes first use so that two threads do not both look for the device.
  static std::mutex defaultMutex;
  std::lock_guard lock(defaultMutex);
  if (auto transport = installedTransport()) return transport;
  auto found = hwmon::findHwmonDevice();
  if (!found.device) return nullptr;  // no SMC: callers answer as on a machine without one
  auto transport = std::make_shared<hwmon::HwmonTransport>(std::move(*found.device));
  setTransport(transport);
  return transport;
}

void setTransport(std::shared_ptr<Transport> transport) {
  std::lock_guard lock(transportMutex());
  installed() = std::move(transport);
}

}  // namespace platform::smc
