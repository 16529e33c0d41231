#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "helper/hardware/FanControlHardware.h"
#include "platform/process/Clock.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedTransport.h"

namespace hardwaretest {

// Virtual time: sleeping advances it at once.
class ManualClock : public platform::process::Clock {
 public:
  double time = 1000;
  double uptime() override { return time; }
  platform::foundation::Date now() override { return {time}; }
  void sleep(double seconds) override { time += seconds; }
};

// One write command as the transport carried it.
struct Write {
  std::string key;
  std::vector<std::uint8_t> bytes;
  double at = 0;  // uptime of the write
};

// Passes every command to the simulated machine and records the writes, so a
// test can tell exactly what the hardware layer wrote and when.
class RecordingTransport final : public platform::smc::Transport {
 public:
  RecordingTransport(std::shared_ptr<platform::smc::SimulatedMachine> machine,
                     platform::process::Clock& clock)
      : inner(std::make_shared<platform::smc::SimulatedTransport>(std::move(machine))), clock(clock) {}

  platform::smc::ServiceHandle matchingService(const char* className) override {
    return inner->matchingService(className);
  }
  platform::smc::KernReturn open(platform::smc::ServiceHandle service, std::uint32_t type,
                                 platform::smc::ConnectionHandle& connection) override {
    return inner->open(service, type, connection);
  }
  void release(platform::smc::ServiceHandle service) override { inner->release(service); }
  platform::smc::KernReturn callStructMethod(platform::smc::ConnectionHandle connection,
                                             std::uint32_t selector, const void* input, std::size_t inputSize,
                                             void* output, std::size_t* outputSize) override {
    const auto result = inner->callStructMethod(connection, selector, input, inputSize, output, outputSize);
    const auto* bytes = static_cast<const std::uint8_t*>(input);
    if (inputSize == 80 && bytes[42] == 6) {
      std::uint32_t code = 0, size = 0;
      std::memcpy(&code, bytes, 4);
      std::memcpy(&size, bytes + 28, 4);
      std::string name;
      for (int shift = 24; shift >= 0; shift -= 8) name.push_back(static_cast<char>((code >> shift) & 0xFF));
      std::lock_guard lock(mutex);
      writes_.push_back(
          {name, std::vector<std::uint8_t>(bytes + 48, bytes + 48 + std::min<std::uint32_t>(size, 32)),
           clock.uptime()});
    }
    return result;
  }
  platform::smc::KernReturn close(platform::smc::ConnectionHandle connection) override {
    return inner->close(connection);
  }

  std::vector<Write> writes() {
    std::lock_guard lock(mutex);
    return writes_;
  }
  void clear() {
    std::lock_guard lock(mutex);
    writes_.clear();
  }

 private:
  std::shared_ptr<platform::smc::SimulatedTransport> inner;
  platform::process::Clock& clock;
  std::mutex mutex;
  std::vector<Write> writes_;
};

// A simulated machine installed process-wide (so sysctl names its chip), and a
// hardware object over a recording transport to it, all on one virtual clock.
struct Rig {
  ManualClock clock;
  std::shared_ptr<platform::smc::SimulatedMachine> machine;
  std::shared_ptr<RecordingTransport> transport;
  std::unique_ptr<FanControlHardware> hardware;

  explicit Rig(const platform::smc::SimulatedProfile& profile) {
    machine = std::make_shared<platform::smc::SimulatedMachine>(profile, clock);
    platform::smc::SimulatedMachine::install(machine);
    transport = std::make_shared<RecordingTransport>(machine, clock);
    hardware = FanControlHardware::create(transport, clock);
  }
  ~Rig() { platform::smc::SimulatedMachine::install(nullptr); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // A second, fresh hardware object on the same machine.
  std::unique_ptr<FanControlHardware> another() { return FanControlHardware::create(transport, clock); }

  // True when every fan is back under automatic control (no takeover pending) and
  // the force-test byte is clear.
  bool fansAutomatic() { return automatic(*machine); }
  static bool automatic(platform::smc::SimulatedMachine& machine) {
    const auto status = machine.status();
    for (const auto& fan : status.fans)
      if ((fan.mode != 0 && fan.mode != 3) || fan.manualPending) return false;
    return !status.forceTest || *status.forceTest == 0;
  }
};

}  // namespace hardwaretest
