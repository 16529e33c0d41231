#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace oxmere::platform::smc {

using ServiceHandle = std::uint32_t;     // 0 = no service
using ConnectionHandle = std::uint32_t;  // 0 = no connection
using KernReturn = std::int32_t;         // 0 = success

// Kernel return codes used by the transports of this layer.
namespace kern {
constexpr KernReturn success = 0;
constexpr KernReturn error = static_cast<KernReturn>(0xE00002BC);          // general failure
constexpr KernReturn noDevice = static_cast<KernReturn>(0xE00002C0);       // machine not available
constexpr KernReturn badArgument = static_cast<KernReturn>(0xE00002C2);    // bad selector, size or type
constexpr KernReturn notOpen = static_cast<KernReturn>(0xE00002CD);        // unknown connection
constexpr KernReturn notResponding = static_cast<KernReturn>(0xE00002ED);  // device did not answer
}  // namespace kern

// The shape of the kernel's user-client interface to the SMC service: find a
// service by class name, open a connection to it, release the service object,
// call a struct method on the connection, close the connection. Implementations
// exchange raw byte buffers and know nothing of the record inside them.
class Transport {
 public:
  virtual ~Transport() = default;

  // The first service matching `className`, or 0 when there is none. The caller
  // releases a non-zero service.
  virtual ServiceHandle matchingService(const char* className) = 0;
  // Opens a connection of `type` to `service`; on success sets `connection`.
  virtual KernReturn open(ServiceHandle service, std::uint32_t type, ConnectionHandle& connection) = 0;
  virtual void release(ServiceHandle service) = 0;
  // Sends `inputSize` bytes to method `selector` and receives up to *outputSize
  // bytes; *outputSize is set to the count written.
  virtual KernReturn callStructMethod(ConnectionHandle connection, std::uint32_t selector, const void* input,
                                      std::size_t inputSize, void* output, std::size_t* outputSize) = 0;
  virtual KernReturn close(ConnectionHandle connection) = 0;
};

// The process-wide transport. Unless one was installed, the first call installs
// the real one: the kernel's SMC hwmon device under /sys when there is one;
// otherwise the result is null (a machine without an SMC). A simulated machine
// is only ever used when installed (see TransportSelection.h).
std::shared_ptr<Transport> currentTransport();

// Replaces the process-wide transport; null means no SMC (not the default).
void setTransport(std::shared_ptr<Transport> transport);

}  // namespace oxmere::platform::smc
