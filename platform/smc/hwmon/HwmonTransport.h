#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "platform/smc/Transport.h"
#include "platform/smc/hwmon/HwmonDevice.h"
#include "platform/smc/hwmon/HwmonKeyTable.h"

namespace platform::smc::hwmon {

// The SMC user client answered from a kernel SMC hwmon device: one "AppleSMC"
// service (present while the device's directory is), connections of type 0, and
// struct method 2 carrying the 80-byte record for the read, write, key-at-index
// and key-info commands over the key table of buildKeyTable.
//
// Writes: a fan's target goes to its target attribute as whole rpm. Its mode key
// on macsmc_hwmon, which has no mode attribute: 1 writes the current target
// clamped into [min, max] (the driver then switches the fan to manual), 0 writes
// such a value and then 0 (the driver switches back, even if it had forgotten
// that it was manual). That driver cannot report the mode, so mode reads answer
// what this transport last wrote (0 at first); applesmc's mode is its `manual`
// attribute, read and written as such. A refused access answers an SMC error,
// never success. Thread-safe.
class HwmonTransport final : public Transport {
 public:
  static constexpr std::size_t recordSize = 80;
  using Record = std::array<std::uint8_t, recordSize>;

  explicit HwmonTransport(HwmonDevice device);

  ServiceHandle matchingService(const char* className) override;
  KernReturn open(ServiceHandle service, std::uint32_t type, ConnectionHandle& connection) override;
  void release(ServiceHandle service) override;
  KernReturn callStructMethod(ConnectionHandle connection, std::uint32_t selector, const void* input,
                              std::size_t inputSize, void* output, std::size_t* outputSize) override;
  KernReturn close(ConnectionHandle connection) override;

  const HwmonDevice& device() const { return device_; }
  const std::vector<HwmonKey>& keys() const { return keys_; }

  // Answers one command record (what struct method 2 does).
  Record execute(const Record& request);

 private:
  static constexpr ServiceHandle serviceHandle = 0x1002;

  std::uint8_t read(const HwmonKey& key, std::uint8_t* bytes);
  std::uint8_t write(const HwmonKey& key, const std::uint8_t* bytes);
  std::uint8_t writeMode(const HwmonFan& fan, std::size_t index, std::uint8_t mode);
  std::filesystem::path attribute(const std::string& name) const { return device_.attributes / name; }

  const HwmonDevice device_;
  const std::vector<HwmonKey> keys_;
  std::mutex mutex_;
  std::vector<std::uint8_t> modeWritten_;  // per fan, macsmc_hwmon only
  std::set<ConnectionHandle> open_;
  ConnectionHandle nextConnection_ = 0x3001;
};

}  // namespace platform::smc::hwmon
