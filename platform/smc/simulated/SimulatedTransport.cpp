/*
 * Passes each request to a shared simulated machine and returns the kernel code that the machine
 * reports.
 */
#include "platform/smc/simulated/SimulatedTransport.h"

namespace oxmere::platform::smc {

SimulatedTransport::SimulatedTransport(std::shared_ptr<SimulatedMachine> machine)
    : machine_(std::move(machine)) {}

bool SimulatedTransport::present() { return machine_->available(); }

KernReturn SimulatedTransport::answer(const Record& request, Record& reply) {
  const auto result = machine_->execute(request);
  // On failure the caller's reply record keeps its old contents.
  if (result.kernelReturn == kern::success) reply = result.record;
  return result.kernelReturn;
}

}  // namespace oxmere::platform::smc
