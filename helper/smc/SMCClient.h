#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Result.h"
#include "platform/smc/SMCRecord.h"
#include "platform/smc/Transport.h"

namespace oxmere::helper {

using platform::smc::SMCParamStruct;

// The helper's only door to the SMC: one open user-client connection to the
// "AppleSMC" service, turning the read, write, key-info and key-at-index
// commands into typed operations. Every operation sends fresh commands; nothing
// is cached. Reads and look-ups answer none on any failure; writes throw
// WriteError. Not synchronized: use one client from one thread (or queue) at a
// time. The connection is closed exactly once, when the client is destroyed.
class SMCClient {
 public:
  // One SMC key. `code` packs the four-character name, first character most
  // significant ("FNum" is 0x464E756D).
  struct Key {
    std::uint32_t code = 0;
    std::string name;
    std::uint32_t dataSize = 0;
    std::string dataType;

    friend bool operator==(const Key&, const Key&) = default;
  };

  // Why a write did not reach the key.
  class WriteError {
   public:
    enum class Case { transport, controller, invalidPayload, unsupportedType };

    // The kernel call itself failed with `kernelReturn`.
    static WriteError transport(std::int32_t kernelReturn);
    // The call went through but the SMC answered the non-zero `result`.
    static WriteError controller(std::uint8_t result);
    // The key's size is outside 1...32 or the byte count differs from it.
    static WriteError invalidPayload();
    // The value cannot be encoded for the key's type and size.
    static WriteError unsupportedType();

    Case kind() const { return kind_; }
    // Payload of `transport`; 0 for the other cases.
    std::int32_t kernelReturn() const { return kernelReturn_; }
    // Payload of `controller`; 0 for the other cases.
    std::uint8_t result() const { return result_; }
    const std::string& message() const { return message_; }

    friend bool operator==(const WriteError& a, const WriteError& b) {
      return a.kind_ == b.kind_ && a.kernelReturn_ == b.kernelReturn_ && a.result_ == b.result_;
    }

   private:
    WriteError(Case kind, std::int32_t kernelReturn, std::uint8_t result, const std::string& message);

    Case kind_;
    std::int32_t kernelReturn_;
    std::uint8_t result_;
    std::string message_;
  };
  using WriteResult = platform::foundation::Result<void, WriteError>;

  // Opens the SMC through the process-wide transport; none when the service
  // cannot be found or opened.
  static std::unique_ptr<SMCClient> create();
  // The same through the given transport.
  static std::unique_ptr<SMCClient> create(std::shared_ptr<platform::smc::Transport> transport);

  ~SMCClient();
  SMCClient(const SMCClient&) = delete;
  SMCClient& operator=(const SMCClient&) = delete;

  // The key `named` with its size and type, or none when the SMC does not know it.
  std::optional<Key> key(std::string_view named) const;
  // Every key whose name passes `where`, in the SMC's index order. The test runs
  // before the key's info is asked for, so rejected keys cost one command each.
  // Indexes that cannot be read are skipped; a failed key count gives an empty list.
  std::vector<Key> keys(const std::function<bool(std::string_view name)>& where) const;
  // Exactly `dataSize` bytes of the key, or none.
  std::optional<std::vector<std::uint8_t>> readBytes(const Key& key) const;
  // The key's value through the codec, or none.
  std::optional<double> readValue(const Key& key) const;
  // Writes `bytes` to the key.
  WriteResult writeBytes(std::span<const std::uint8_t> bytes, const Key& to) const;
  // Encodes `value` for the key and writes it.
  WriteResult writeValue(double value, const Key& to) const;

 private:
  SMCClient(std::shared_ptr<platform::smc::Transport> transport, platform::smc::ConnectionHandle connection);

  std::pair<platform::smc::KernReturn, SMCParamStruct> invoke(const SMCParamStruct& request) const;
  std::optional<SMCParamStruct> keyInfo(std::uint32_t code) const;
  static std::uint32_t fourCC(std::string_view name);
  static std::string fourCCString(std::uint32_t code);

  std::shared_ptr<platform::smc::Transport> transport_;
  platform::smc::ConnectionHandle connection;
};

}  // namespace oxmere::helper
