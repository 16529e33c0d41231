#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/smc/SMCRecord.h"
#include "platform/smc/Transport.h"

namespace oxmere::platform::smc {

// SMC result bytes (the record's result field; 0 = success).
namespace smcResult {
constexpr std::uint8_t success = 0;
constexpr std::uint8_t generalFailure = 0x82;
constexpr std::uint8_t keyNotFound = 0x84;
constexpr std::uint8_t notReadable = 0x85;
constexpr std::uint8_t notWritable = 0x86;
constexpr std::uint8_t badArgument = 0x89;
constexpr std::uint8_t badCommand = 0x8B;
constexpr std::uint8_t sizeMismatch = 0xB7;
constexpr std::uint8_t indexOutOfRange = 0xB8;
}  // namespace smcResult

// The user-client shape shared by the implementations: one "AppleSMC" service
// while the device is present, connections of type 0, and struct method 2
// carrying one record. Anything else is a kernel error. Subclasses answer the
// record; connection bookkeeping is thread-safe.
class RecordTransport : public Transport {
 public:
  ServiceHandle matchingService(const char* className) final;
  KernReturn open(ServiceHandle service, std::uint32_t type, ConnectionHandle& connection) final;
  void release(ServiceHandle service) final;
  KernReturn callStructMethod(ConnectionHandle connection, std::uint32_t selector, const void* input,
                              std::size_t inputSize, void* output, std::size_t* outputSize) final;
  KernReturn close(ConnectionHandle connection) final;

 protected:
  // Whether the device behind the transport is there to be matched now.
  virtual bool present() = 0;
  // Answers one request; a kernel error leaves `reply` unused.
  virtual KernReturn answer(const Record& request, Record& reply) = 0;

 private:
  static constexpr ServiceHandle serviceHandle = 0x1001;

  std::mutex mutex_;
  std::set<ConnectionHandle> open_;
  ConnectionHandle nextConnection_ = 0x2001;
};

}  // namespace oxmere::platform::smc
