#include "platform/smc/simulated/SimulatedTransport.h"

#include <cstring>
#include <string_view>

namespace platform::smc {

SimulatedTransport::SimulatedTransport(std::shared_ptr<SimulatedMachine> machine)
    : machine_(std::move(machine)) {}

ServiceHandle SimulatedTransport::matchingService(const char* className) {
  if (!className || std::string_view(className) != "AppleSMC" || !machine_->available()) return 0;
  return serviceHandle;
}

KernReturn SimulatedTransport::open(ServiceHandle service, std::uint32_t type, ConnectionHandle& connection) {
  if (service != serviceHandle || type != 0) return kern::badArgument;
  std::lock_guard lock(mutex_);
  connection = nextConnection_++;
  open_.insert(connection);
  return kern::success;
}

void SimulatedTransport::release(ServiceHandle) {}

KernReturn SimulatedTransport::callStructMethod(ConnectionHandle connection, std::uint32_t selector,
                                                const void* input, std::size_t inputSize, void* output,
                                                std::size_t* outputSize) {
  {
    std::lock_guard lock(mutex_);
    if (!open_.contains(connection)) return kern::notOpen;
  }
  if (selector != 2 || !input || !output || !outputSize || inputSize != SimulatedMachine::recordSize ||
      *outputSize < SimulatedMachine::recordSize)
    return kern::badArgument;
  SimulatedMachine::Record request;
  std::memcpy(request.data(), input, request.size());
  const auto reply = machine_->execute(request);
  if (reply.kernelReturn != kern::success) return reply.kernelReturn;
  std::memcpy(output, reply.record.data(), reply.record.size());
  *outputSize = reply.record.size();
  return kern::success;
}

KernReturn SimulatedTransport::close(ConnectionHandle connection) {
  std::lock_guard lock(mutex_);
  return open_.erase(connection) > 0 ? kern::success : kern::notOpen;
}

}  // namespace platform::smc
