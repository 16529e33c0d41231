#include "helper/hardware/FanControlHardwareError.h"

namespace {

const char* describe(FanControlHardwareError::Case kind) {
  switch (kind) {
    case FanControlHardwareError::Case::noFans: return "no fans";
    case FanControlHardwareError::Case::unsupported: return "fan control unsupported";
    case FanControlHardwareError::Case::alreadyControlled: return "fans already under manual control";
    case FanControlHardwareError::Case::operationFailed: return "fan operation failed";
  }
  return "fan operation failed";
}

}  // namespace

FanControlHardwareError::FanControlHardwareError(Case kind)
    : std::runtime_error(describe(kind)), kind_(kind) {}
