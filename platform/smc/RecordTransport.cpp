/*
 * Puts connection bookkeeping and argument checks in front of a subclass's answer(). A caller
 * matches the service, opens it for a connection handle and passes one record per struct method
 * call until it closes the handle. The set of open handles is the state the calls share, guarded
 * by mutex_.
 */
#include "platform/smc/RecordTransport.h"

#include <cstring>
#include <string_view>

namespace oxmere::platform::smc {

ServiceHandle RecordTransport::matchingService(const char* className) {
  if (!className || std::string_view(className) != "AppleSMC" || !present()) return 0;
  return serviceHandle;
}

KernReturn RecordTransport::open(ServiceHandle service, std::uint32_t type, ConnectionHandle& connection) {
  if (service != serviceHandle || type != 0) return kern::badArgument;
  std::lock_guard lock(mutex_);
  // Handles count up from 0x2001, so closing one does not free its number for the next open.
  connection = nextConnection_++;
  open_.insert(connection);
  return kern::success;
}

void RecordTransport::release(ServiceHandle) {}

KernReturn RecordTransport::callStructMethod(ConnectionHandle connection, std::uint32_t selector,
                                             const void* input, std::size_t inputSize, void* output,
                                             std::size_t* outputSize) {
  {
    // The lock covers just this lookup, so answer() runs without it: calls can overlap, and a
    // close can land while one is still being answered.
    std::lock_guard lock(mutex_);
    if (!open_.contains(connection)) return kern::notOpen;
  }
  // Input must be exactly 80 bytes, but the output buffer may be larger: a capacity of 100 passes
  // and comes back as 80.
  if (selector != 2 || !input || !output || !outputSize || inputSize != recordSize ||
      *outputSize < recordSize)
    return kern::badArgument;
  Record request;
  std::memcpy(request.data(), input, recordSize);
  Record reply{};
  const KernReturn result = answer(request, reply);
  // Returning here leaves the caller's buffer and size untouched.
  if (result != kern::success) return result;
  std::memcpy(output, reply.data(), recordSize);
  *outputSize = recordSize;
  return kern::success;
}

KernReturn RecordTransport::close(ConnectionHandle connection) {
  std::lock_guard lock(mutex_);
  return open_.erase(connection) > 0 ? kern::success : kern::notOpen;
}

}  // namespace oxmere::platform::smc
