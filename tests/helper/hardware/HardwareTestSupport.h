#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/hardware/FanControlHardware.h"
#include "platform/process/Clock.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedTransport.h"
#include "tests/support/VirtualScheduler.h"

using namespace oxmere;
using namespace oxmere::helper;

namespace hardwaretest {

using platform::dispatch::VirtualScheduler;

// One write command as the transport carried it.
struct Write {
  std::string key;
  std::vector<std::uint8_t> bytes;
  double at = 0;          // uptime of the write
  bool accepted = false;  // the SMC took it (a refused write changed nothing)
};

// Passes every command to the simulated machine and records the writes, so a
// test can tell exactly what the hardware layer wrote and when.
class RecordingTransport final : public platform::smc::Transport {
 public:
  RecordingTransport(std::shared_ptr<platform::smc::SimulatedMachine> machine,
                     platform::process::Clock& clock)
      : machine(machine), inner(std::make_shared<platform::smc::SimulatedTransport>(machine)), clock(clock) {}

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
    if (inputSize != 80) return result;
    const bool accepted = result == platform::smc::kern::success && output && outputSize &&
                          *outputSize == 80 && static_cast<const std::uint8_t*>(output)[40] == 0;
    const std::string name = keyName(bytes);
    if (bytes[42] == 6) {
      std::uint32_t size = 0;
      std::memcpy(&size, bytes + 28, 4);
      {
        std::lock_guard lock(mutex);
        writes_.push_back(
            {name, std::vector<std::uint8_t>(bytes + 48, bytes + 48 + std::min<std::uint32_t>(size, 32)),
             clock.uptime().count(), accepted});
      }
      if (accepted && afterWrite)
        afterWrite(name,
                   std::vector<std::uint8_t>(bytes + 48, bytes + 48 + std::min<std::uint32_t>(size, 32)));
    } else if (bytes[42] == 5) {
      std::lock_guard lock(mutex);
      ++reads_[name];
    }
    if (bytes[42] == 5 && accepted && readOverride) {
      if (const auto replacement = readOverride(name)) {
        auto* answer = static_cast<std::uint8_t*>(output);
        std::copy(replacement->begin(), replacement->end(), answer + 48);
      }
    }
    return result;
  }
  platform::smc::KernReturn close(platform::smc::ConnectionHandle connection) override {
    return inner->close(connection);
  }

  // Writes `bytes` to `key` on the machine as another party would: not recorded,
  // and no hook runs.
  void writeBehindTheHelpersBack(const std::string& key, const std::vector<std::uint8_t>& bytes) {
    platform::smc::SimulatedMachine::Record record{};
    std::uint32_t code = 0;
    for (char c : key) code = (code << 8) | static_cast<std::uint8_t>(c);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(record.data(), &code, 4);
    std::memcpy(record.data() + 28, &size, 4);
    record[42] = 6;
    std::copy(bytes.begin(), bytes.end(), record.begin() + 48);
    machine->execute(record);
  }

  // Hooks for rougher hardware than the simulator: afterWrite runs once an accepted
  // write has reached the machine; readOverride may replace the bytes an accepted
  // read answers.
  std::function<void(const std::string& key, const std::vector<std::uint8_t>& bytes)> afterWrite;
  std::function<std::optional<std::vector<std::uint8_t>>(const std::string& key)> readOverride;

  std::vector<Write> writes() {
    std::lock_guard lock(mutex);
    return writes_;
  }
  void clear() {
    std::lock_guard lock(mutex);
    writes_.clear();
    reads_.clear();
  }
  // How often each key was read since the last clear().
  std::map<std::string, int> reads() {
    std::lock_guard lock(mutex);
    return reads_;
  }

 private:
  static std::string keyName(const std::uint8_t* record) {
    std::uint32_t code = 0;
    std::memcpy(&code, record, 4);
    std::string name;
    for (int shift = 24; shift >= 0; shift -= 8) name.push_back(static_cast<char>((code >> shift) & 0xFF));
    return name;
  }

  std::shared_ptr<platform::smc::SimulatedMachine> machine;
  std::shared_ptr<platform::smc::SimulatedTransport> inner;
  platform::process::Clock& clock;
  std::mutex mutex;
  std::vector<Write> writes_;
  std::map<std::string, int> reads_;
};

// A simulated machine installed process-wide (so sysctl names its chip), and a
// hardware object over a recording transport to it, all on one virtual clock.
struct Rig {
  VirtualScheduler clock;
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
