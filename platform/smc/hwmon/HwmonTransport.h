#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/smc/RecordTransport.h"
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
class HwmonTransport final : public RecordTransport {
 public:
  using Record = smc::Record;

  explicit HwmonTransport(HwmonDevice device);

  const HwmonDevice& device() const { return device_; }
  const std::vector<HwmonKey>& keys() const { return keys_; }

  // Answers one command record (what struct method 2 does).
  Record execute(const Record& request);

 protected:
  bool present() override;
  KernReturn answer(const Record& request, Record& reply) override;

 private:
  std::uint8_t read(const HwmonKey& key, std::uint8_t* bytes);
  std::uint8_t write(const HwmonKey& key, const std::uint8_t* bytes);
  std::uint8_t writeMode(const HwmonFan& fan, std::size_t index, std::uint8_t mode);
  std::filesystem::path attribute(const std::string& name) const { return device_.attributes / name; }

  const HwmonDevice device_;
  const std::vector<HwmonKey> keys_;
  std::mutex mutex_;                       // guards modeWritten_
  std::vector<std::uint8_t> modeWritten_;  // per fan, macsmc_hwmon only
};

}  // namespace platform::smc::hwmon
