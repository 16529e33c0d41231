/*
 * Checks that the thermal state is whatever the installed provider answers at each call, and
 * nominal while there is none. The provider is shared by the whole process, so a test that
 * installs one has to remove it before it ends, or the next would not start from nominal.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/process/ThermalState.h"

using namespace oxmere;

using namespace platform::process;

TEST(ThermalStateTest, NominalUntilAProviderIsInstalledAndAgainAfterItIsRemoved) {
  EXPECT_EQ(currentThermalState(), ThermalState::nominal);
  ThermalState simulated = ThermalState::serious;
  setThermalStateProvider([&] { return simulated; });
  EXPECT_EQ(currentThermalState(), ThermalState::serious);
  simulated = ThermalState::critical;
  EXPECT_EQ(currentThermalState(), ThermalState::critical);
  setThermalStateProvider(nullptr);
  EXPECT_EQ(currentThermalState(), ThermalState::nominal);
}

TEST(ThermalStateTest, ProviderMayBeReplacedWhileOtherThreadsAsk) {
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::thread reader([&] {
    // Either answer is right at any moment, since a read can fall before or after a swap.
    while (!stop) {
      auto state = currentThermalState();
      if (state != ThermalState::nominal && state != ThermalState::fair) ++unexpected;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    setThermalStateProvider([] { return ThermalState::fair; });
    setThermalStateProvider(nullptr);
  }
  // The thread uses both atomics by reference, so it must be joined before they go out of scope.
  stop = true;
  reader.join();
  EXPECT_EQ(unexpected, 0);
}

TEST(ThermalStateTest, NamesRoundTrip) {
  for (auto state :
       {ThermalState::nominal, ThermalState::fair, ThermalState::serious, ThermalState::critical}) {
    EXPECT_EQ(thermalStateFromString(toString(state)), state);
  }
  EXPECT_FALSE(thermalStateFromString("hot"));
}
