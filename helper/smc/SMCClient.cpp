/*
 * Each command follows one path: a zeroed SMCParamStruct gets its key and command, and invoke
 * passes it to the transport. An answer counts only when both the kernel status and the SMC's own
 * result byte report success. Look-ups and reads fold either failure into none, while writes say
 * which one it was. The size and type found by key or keys travel in the Key and steer later reads
 * and writes, with SMCValueCodec converting the values.
 */
#include "helper/smc/SMCClient.h"

#include <cstring>

#include "helper/smc/SMCValueCodec.h"

namespace oxmere::helper {

namespace {

constexpr const char* serviceClassName = "AppleSMC";
constexpr std::uint32_t connectionType = 0;
constexpr std::uint32_t maximumDataSize = 32;

// The size later serves as a copy length on the record's byte array, so readBytes and writeBytes
// check it before anything else; 0 and 33 are both refused.
bool validDataSize(std::uint32_t size) { return size >= 1 && size <= maximumDataSize; }

}  // namespace

SMCClient::WriteError::WriteError(Case kind, std::int32_t kernelReturn, std::uint8_t result,
                                  const std::string& message)
    : kind_(kind), kernelReturn_(kernelReturn), result_(result), message_(message) {}

SMCClient::WriteError SMCClient::WriteError::transport(std::int32_t kernelReturn) {
  return WriteError(Case::transport, kernelReturn, 0,
                    "SMC write failed in the kernel call (" + std::to_string(kernelReturn) + ")");
}

SMCClient::WriteError SMCClient::WriteError::controller(std::uint8_t result) {
  return WriteError(Case::controller, 0, result,
                    "SMC refused the write (result " + std::to_string(result) + ")");
}

SMCClient::WriteError SMCClient::WriteError::invalidPayload() {
  return WriteError(Case::invalidPayload, 0, 0, "SMC write payload does not fit the key");
}

SMCClient::WriteError SMCClient::WriteError::unsupportedType() {
  return WriteError(Case::unsupportedType, 0, 0, "SMC value cannot be encoded for the key's type");
}

std::unique_ptr<SMCClient> SMCClient::create() { return create(platform::smc::currentTransport()); }

// The service handle is needed only to open the connection, which then passes to the new client. A
// null transport, an unknown service and a failed open all give a null pointer.
std::unique_ptr<SMCClient> SMCClient::create(std::shared_ptr<platform::smc::Transport> transport) {
  if (!transport) return nullptr;
  const platform::smc::ServiceHandle service = transport->matchingService(serviceClassName);
  if (service == 0) return nullptr;
  platform::smc::ConnectionHandle connection = 0;
  const platform::smc::KernReturn opened = transport->open(service, connectionType, connection);
  // Released before the outcome of the open is examined, so the failure path does not leak the
  // handle.
  transport->release(service);
  if (opened != platform::smc::kern::success) return nullptr;
  // The constructor is private, out of reach of make_unique.
  return std::unique_ptr<SMCClient>(new SMCClient(std::move(transport), connection));
}

SMCClient::SMCClient(std::shared_ptr<platform::smc::Transport> transport,
                     platform::smc::ConnectionHandle connection)
    : transport_(std::move(transport)), connection(connection) {}

SMCClient::~SMCClient() {
  // Runs while transport_ is still alive, since members are destroyed after this body.
  if (connection != 0) transport_->close(connection);
}

// Passes status and reply on without judging them. The reply starts zeroed, so a failed call that
// leaves it untouched shows result 0, the same as success; callers must therefore test the status
// as well.
std::pair<platform::smc::KernReturn, SMCParamStruct> SMCClient::invoke(const SMCParamStruct& request) const {
  SMCParamStruct reply{};
  std::size_t outputSize = sizeof reply;
  const platform::smc::KernReturn status = transport_->callStructMethod(
      connection, SMCParamStruct::selector, &request, sizeof request, &reply, &outputSize);
  return {status, reply};
}

// Shifts each character in from the right, so "#KEY" becomes 0x234B4559. Names are expected to
// have four characters.
std::uint32_t SMCClient::fourCC(std::string_view name) {
  std::uint32_t code = 0;
  // The cast keeps a character above 0x7F from being sign-extended into the bytes already packed.
  for (char c : name) code = (code << 8) + static_cast<std::uint8_t>(c);
  return code;
}

std::string SMCClient::fourCCString(std::uint32_t code) {
  std::string name(4, '\0');
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(code >> (24 - 8 * i));
    if (byte >= 0x80) return "????";
    name[static_cast<std::size_t>(i)] = static_cast<char>(byte);
  }
  return name;
}

std::optional<SMCParamStruct> SMCClient::keyInfo(std::uint32_t code) const {
  SMCParamStruct request{};
  request.key = code;
  request.data8 = SMCParamStruct::commandKeyInfo;
  auto [status, reply] = invoke(request);
  if (status != platform::smc::kern::success || reply.result != 0) return std::nullopt;
  return reply;
}

std::optional<SMCClient::Key> SMCClient::key(std::string_view named) const {
  const std::uint32_t code = fourCC(named);
  const auto reply = keyInfo(code);
  if (!reply) return std::nullopt;
  // The type code becomes text here because the codec compares types as strings.
  return Key{code, std::string(named), reply->keyInfo.dataSize, fourCCString(reply->keyInfo.dataType)};
}

std::vector<SMCClient::Key> SMCClient::keys(const std::function<bool(std::string_view name)>& where) const {
  std::vector<Key> found;
  SMCParamStruct countRequest{};
  // The key count is itself stored under a key. Its size is set by hand, which saves a key-info
  // command.
  countRequest.key = fourCC("#KEY");
  countRequest.keyInfo.dataSize = 4;
  countRequest.data8 = SMCParamStruct::commandReadKey;
  const auto [countStatus, countReply] = invoke(countRequest);
  if (countStatus != platform::smc::kern::success || countReply.result != 0) return found;
  // The count arrives most significant byte first: 00 00 01 02 means 258 keys. Widening each byte
  // before the shift keeps the arithmetic unsigned.
  const std::uint32_t count = (std::uint32_t{countReply.bytes[0]} << 24) |
                              (std::uint32_t{countReply.bytes[1]} << 16) |
                              (std::uint32_t{countReply.bytes[2]} << 8) | std::uint32_t{countReply.bytes[3]};

  for (std::uint32_t index = 0; index < count; ++index) {
    SMCParamStruct request{};
    request.data8 = SMCParamStruct::commandKeyAtIndex;
    request.data32 = index;
    const auto [status, reply] = invoke(request);
    if (status != platform::smc::kern::success || reply.result != 0) continue;
    const std::uint32_t code = reply.key;
    std::string name = fourCCString(code);
    if (!where(name)) continue;
    const auto info = keyInfo(code);
    if (!info) continue;
    found.push_back(Key{code, std::move(name), info->keyInfo.dataSize, fourCCString(info->keyInfo.dataType)});
  }
  return found;
}

std::optional<std::vector<std::uint8_t>> SMCClient::readBytes(const Key& key) const {
  if (!validDataSize(key.dataSize)) return std::nullopt;
  SMCParamStruct request{};
  request.key = key.code;
  request.keyInfo.dataSize = key.dataSize;
  request.data8 = SMCParamStruct::commandReadKey;
  const auto [status, reply] = invoke(request);
  if (status != platform::smc::kern::success || reply.result != 0) return std::nullopt;
  // The length comes from the key, not from the reply; the check at the top keeps it within 32
  // bytes.
  return std::vector<std::uint8_t>(reply.bytes, reply.bytes + key.dataSize);
}

std::optional<double> SMCClient::readValue(const Key& key) const {
  const auto bytes = readBytes(key);
  if (!bytes) return std::nullopt;
  return SMCValueCodec::decode(*bytes, key.dataType);
}

SMCClient::WriteResult SMCClient::writeBytes(std::span<const std::uint8_t> bytes, const Key& to) const {
  using platform::foundation::Failure;
  // Both tests are needed before the copy below: equal sizes alone would let an oversized key
  // through.
  if (!validDataSize(to.dataSize) || bytes.size() != to.dataSize)
    return Failure{WriteError::invalidPayload()};
  SMCParamStruct request{};
  request.key = to.code;
  request.keyInfo.dataSize = to.dataSize;
  request.data8 = SMCParamStruct::commandWriteKey;
  std::memcpy(request.bytes, bytes.data(), bytes.size());
  const auto [status, reply] = invoke(request);
  // The status goes first because the result byte means something only when the call went through.
  if (status != platform::smc::kern::success) return Failure{WriteError::transport(status)};
  if (reply.result != 0) return Failure{WriteError::controller(reply.result)};
  return {};
}

// A value the codec refuses sends no command. That covers more than unknown types: -1 for a "ui8 "
// key also ends as unsupportedType.
SMCClient::WriteResult SMCClient::writeValue(double value, const Key& to) const {
  const auto bytes = SMCValueCodec::encode(value, to.dataType, to.dataSize);
  if (!bytes) return platform::foundation::Failure{WriteError::unsupportedType()};
  return writeBytes(*bytes, to);
}

}  // namespace oxmere::helper
