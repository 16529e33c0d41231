#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/Transport.h"

namespace platform::smc {

// The user-client interface of a SimulatedMachine: one "AppleSMC" service
// (present while the machine is available), connections of type 0, and struct
// method 2 carrying the 80-byte record. Anything else is a kernel error.
class SimulatedTransport final : public Transport {
 public:
  explicit SimulatedTransport(std::shared_ptr<SimulatedMachine> machine);

  ServiceHandle matchingService(const char* className) override;
  KernReturn open(ServiceHandle service, std::uint32_t type, ConnectionHandle& connection) override;
  void release(ServiceHandle service) override;
  KernReturn callStructMethod(ConnectionHandle connection, std::uint32_t selector, const void* input,
                              std::size_t inputSize, void* output, std::size_t* outputSize) override;
  KernReturn close(ConnectionHandle connection) override;

  const std::shared_ptr<SimulatedMachine>& machine() const { return machine_; }

 private:
  static constexpr ServiceHandle serviceHandle = 0x1001;

  std::shared_ptr<SimulatedMachine> machine_;
  std::mutex mutex_;
  std::set<ConnectionHandle> open_;
  ConnectionHandle nextConnection_ = 0x2001;
};

}  // namespace platform::smc
