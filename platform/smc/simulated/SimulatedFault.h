#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/smc/Transport.h"

namespace oxmere::platform::smc {

// One misbehaviour of the simulated SMC. Faults that spoil an operation
// (failWrite, failRead, offsetRead, modeReadsThree) count the operations they
// match: the first `skip` pass untouched, then the fault applies `times` times
// (always when none) and goes away. `at` (seconds of uptime on the machine's
// clock) delays the start of any fault. hideKey lasts until it is cleared.
// The two "other program" faults are one-shot events that change a fan when
// they become active and are then gone.
struct SimulatedFault {
  enum class Kind {
    failWrite,               // a write of `key` fails: kernel return `kernelReturn`, else SMC result `result`
    failRead,                // a read of `key` fails the same way (a sensor that stops answering)
    offsetRead,              // a read of `key` answers the held value plus `amount`
    modeReadsThree,          // writing 0 to the mode key `key` leaves it reading 3
    hideKey,                 // `key` is gone: not listed, not found
    otherProgramTakesFan,    // fan `fan` is switched to mode 1 with target `amount` (if above 0)
    otherProgramSetsTarget,  // fan `fan` gets target `amount`
  };

  Kind kind = Kind::failWrite;
  std::string key;  // "*" matches every key
  int fan = 0;
  double amount = 0;
  KernReturn kernelReturn = 0;
  std::uint8_t result = 0;
  std::optional<int> times;
  int skip = 0;
  std::optional<double> at;

  // Set by the machine.
  int id = 0;
  int fired = 0;

  bool matches(std::string_view keyName) const { return key == "*" || key == keyName; }
  // A one-line description for people.
  std::string describe() const;

  static std::string_view kindName(Kind kind);
  static std::optional<Kind> kindNamed(std::string_view name);

  friend bool operator==(const SimulatedFault&, const SimulatedFault&) = default;
};

void to_json(nlohmann::json& json, const SimulatedFault& fault);
void from_json(const nlohmann::json& json, SimulatedFault& fault);

}  // namespace oxmere::platform::smc
