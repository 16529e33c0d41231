#include "platform/process/ThermalState.h"

#include <memory>
#include <mutex>

namespace oxmere::platform::process {
namespace {

struct Provider {
  std::mutex mutex;
  std::shared_ptr<const ThermalStateProvider> current;

  static Provider& shared() {
    static auto* provider = new Provider;  // never destroyed: asked until the process ends
    return *provider;
  }
};

}  // namespace

ThermalState currentThermalState() {
  std::shared_ptr<const ThermalStateProvider> provider;
  {
    auto& shared = Provider::shared();
    std::lock_guard lock(shared.mutex);
    provider = shared.current;
  }
  // Called without the lock: a provider may take its time or replace itself.
  return provider ? (*provider)() : ThermalState::nominal;
}

void setThermalStateProvider(ThermalStateProvider provider) {
  auto replacement = provider ? std::make_shared<const ThermalStateProvider>(std::move(provider)) : nullptr;
  auto& shared = Provider::shared();
  std::lock_guard lock(shared.mutex);
  shared.current.swap(replacement);
}

}  // namespace oxmere::platform::process
