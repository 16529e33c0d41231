/*
 * Turns each failure kind into a fixed log phrase; the return after the switch covers a value
 * outside the four enumerators.
 */
#include "helper/hardware/FanControlHardwareError.h"

namespace oxmere::helper {

std::string FanControlHardwareError::message() const {
  switch (kind_) {
    case Case::noFans: return "no fans";
    case Case::unsupported: return "fan control unsupported";
    case Case::alreadyControlled: return "fans already under manual control";
    case Case::operationFailed: return "fan operation failed";
  }
  return "fan operation failed";
}

}  // namespace oxmere::helper
