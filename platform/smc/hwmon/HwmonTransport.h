#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/UniqueFd.h"
#include "platform/smc/RecordTransport.h"
#include "platform/smc/hwmon/HwmonDevice.h"
#include "platform/smc/hwmon/HwmonKeyTable.h"

namespace oxmere::platform::smc::hwmon {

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

  // The device as last found (it moves to another hwmonN after a rebind).
  HwmonDevice device() const;
  const std::vector<HwmonKey>& keys() const { return keys_; }

  // Why the driver last refused a fan write, in words (empty when the last
  // write went through): the unsafe parameter switched off at run time is
  // told apart from a read-only file or a value out of range.
  std::string lastRefusal() const;

  // Answers one command record (what struct method 2 does).
  Record execute(const Record& request);

 protected:
  bool present() override;
  KernReturn answer(const Record& request, Record& reply) override;

 private:
  using Device = std::shared_ptr<const HwmonDevice>;
  std::uint8_t read(const HwmonKey& key, std::uint8_t* bytes);
  std::uint8_t write(const HwmonKey& key, const std::uint8_t* bytes);
  std::uint8_t writeMode(const Device& device, std::size_t index, std::uint8_t mode);
  std::uint8_t writeTarget(const Device& device, std::size_t index, long rpm);
  std::uint8_t refused(const Device& device, const std::string& file, int error);
  Device current() const;
  // Looks for the device again (a rebind gives it a new hwmonN); whether it
  // was found with the same keys, and is now what `current()` answers.
  bool findAgain();
  // An attribute of `device` read or written (0 or the errno), after looking
  // for the device again once when the file has gone; `device` follows it.
  struct Number {
    double value = 0;
    int error = 0;
  };
  Number readAttribute(Device& device, const std::string& file);
  // Attribute files are kept open and read with pread; a descriptor whose read
  // fails is dropped, and the file opened again (at once when it has gone).
  struct OpenAttribute {
    foundation::UniqueFd fd;
  };
  Number readKept(const std::filesystem::path& path);
  int writeAttribute(Device& device, const std::string& file, long value);

  const std::vector<HwmonKey> keys_;
  mutable std::mutex mutex_;  // guards the members below
  Device device_;
  std::vector<std::uint8_t> modeWritten_;  // per fan, macsmc_hwmon only
  // Per fan: a takeover the driver refused before changing anything, so that
  // the hand-back that follows has nothing to undo.
  std::vector<bool> takeoverRefused_;
  std::string lastRefusal_;
  std::map<std::string, std::shared_ptr<const OpenAttribute>> open_;  // by path
};

}  // namespace oxmere::platform::smc::hwmon
