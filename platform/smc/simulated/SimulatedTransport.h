#pragma once

#include <memory>

#include "platform/smc/RecordTransport.h"
#include "platform/smc/simulated/SimulatedMachine.h"

namespace oxmere::platform::smc {

// The user-client interface of a SimulatedMachine: one "AppleSMC" service
// (present while the machine is available), connections of type 0, and struct
// method 2 carrying the 80-byte record. Anything else is a kernel error.
class SimulatedTransport final : public RecordTransport {
 public:
  explicit SimulatedTransport(std::shared_ptr<SimulatedMachine> machine);

  const std::shared_ptr<SimulatedMachine>& machine() const { return machine_; }

 protected:
  bool present() override;
  KernReturn answer(const Record& request, Record& reply) override;

 private:
  std::shared_ptr<SimulatedMachine> machine_;
};

}  // namespace oxmere::platform::smc
