#pragma once

#include <string>

namespace oxmere::helper {

// Why a hardware operation could not be done. The controller maps each case to a
// wire error code.
class FanControlHardwareError {
 public:
  enum class Case {
    noFans,             // the machine reports no usable fan
    unsupported,        // a fan lacks a key or a bound that control needs
    alreadyControlled,  // another program has a fan in manual mode or the force-test flag set
    operationFailed,    // a read, write or verification failed
  };

  explicit FanControlHardwareError(Case kind) : kind_(kind) {}
  Case kind() const { return kind_; }
  // A short phrase for logs.
  std::string message() const;

  friend bool operator==(const FanControlHardwareError&, const FanControlHardwareError&) = default;

 private:
  Case kind_;
};

}  // namespace oxmere::helper
