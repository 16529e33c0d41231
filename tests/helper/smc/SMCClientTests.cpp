/*
 * Checks SMCClient against an in-memory transport that keeps each 80-byte request and builds
 * replies from a small key table, so the tests can pin the request bytes as well as the results.
 * The fixture shares one transport with the client: a test fills the table, opens the client,
 * makes calls, then inspects what was recorded. Failures can be tied to a key or an index, or
 * armed once for the next struct call. An armed failure belongs right before the call it is meant
 * for, since the first call to reach it uses it up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "helper/smc/SMCClient.h"

using namespace oxmere;
using namespace oxmere::helper;

namespace {

using platform::smc::ConnectionHandle;
using platform::smc::KernReturn;
using platform::smc::ServiceHandle;
using Record = std::array<std::uint8_t, 80>;
using Bytes = std::vector<std::uint8_t>;

constexpr KernReturn kernelFailure = static_cast<KernReturn>(0xE00002BC);

// Reads four bytes in host byte order; memcpy avoids the alignment and aliasing rules a pointer
// cast would break. `offset` is not checked and must be at most 76.
std::uint32_t u32At(const Record& record, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, record.data() + offset, 4);
  return value;
}

// Writes in host byte order, as u32At reads. The key count in the payload is big-endian instead,
// so answer() stores that one byte by byte.
void putU32(Record& record, std::size_t offset, std::uint32_t value) {
  std::memcpy(record.data() + offset, &value, 4);
}

// Packs a name with its first character in the highest byte: "FNum" goes 0x46, 0x464E, 0x464E75,
// 0x464E756D. Beyond four characters the earliest ones are shifted out, and a shorter name leaves
// zero bytes at the top. The cast to an unsigned byte keeps a character of 0x80 or more from
// sign-extending over the bytes already packed.
std::uint32_t code(std::string_view name) {
  std::uint32_t value = 0;
  for (char c : name) value = (value << 8) | static_cast<std::uint8_t>(c);
  return value;
}

// Every byte outside `used` (offset, width) must be zero: requests start from a zeroed record.
void expectOnlyFieldsSet(const Record& record,
                         std::initializer_list<std::pair<std::size_t, std::size_t>> used) {
  std::set<std::size_t> allowed;
  for (auto [offset, width] : used)
    for (std::size_t i = offset; i < offset + width; ++i) allowed.insert(i);
  // EXPECT rather than ASSERT, so one run lists each stray byte with its offset.
  for (std::size_t i = 0; i < record.size(); ++i)
    if (!allowed.contains(i)) {
      EXPECT_EQ(record[i], 0) << "byte " << i;
    }
}

// A user-client stand-in that records every call and answers from a small key
// table, reading and writing the record by its offsets.
class RecordingTransport : public platform::smc::Transport {
 public:
  // One recorded request. The input is copied, so it can be inspected after the client's own
  // buffer is gone; `outputCapacity` is the size the client passed in, taken before the reply
  // overwrites it.
  struct Call {
    ConnectionHandle connection;
    std::uint32_t selector;
    Record input;
    std::size_t inputSize;
    std::size_t outputCapacity;
  };
  // A key the fake controller knows. The length of `bytes` is also the size reported by the
  // key-info command, and `type` needs its trailing blank ("ui8 ") because it is packed like a
  // name.
  struct FakeKey {
    std::string name;
    std::string type;
    Bytes bytes;
  };

  // 0 makes matchingService report that there is no service.
  ServiceHandle service = 7;
  KernReturn openResult = 0;
  ConnectionHandle connectionToGive = 42;
  std::vector<std::string> matchedClasses;
  std::vector<std::uint32_t> openTypes;
  std::vector<ServiceHandle> released;
  std::vector<ConnectionHandle> closed;
  std::vector<Call> calls;

  std::vector<FakeKey> table;
  // Lets the reported count differ from the table, for example 7 for a table of five, so that
  // enumeration runs past the end.
  std::optional<std::uint32_t> keyCountOverride;
  // Index commands for these fail at the kernel level and give no reply at all.
  std::set<std::uint32_t> kernelFailingIndexes;
  // Index commands for these succeed at the kernel level but carry an error in the result byte.
  std::set<std::uint32_t> resultFailingIndexes;
  // Raw codes reported in place of the table's name for an index. The index must still lie inside
  // the table, and a later key-info request is matched against the table's names, not against this
  // code.
  std::map<std::uint32_t, std::uint32_t> indexCodeOverride;
  // The key-info command fails for these names, while index and read commands still answer.
  std::set<std::string> infoFailingKeys;
  // One-shot: the next struct call returns this and resets it to 0.
  KernReturn nextKernelReturn = 0;
  // One-shot: put into the result byte of the next reply that gets built, then reset to 0.
  std::uint8_t nextResult = 0;

  ServiceHandle matchingService(const char* className) override {
    matchedClasses.emplace_back(className);
    return service;
  }
  KernReturn open(ServiceHandle, std::uint32_t type, ConnectionHandle& connection) override {
    openTypes.push_back(type);
    // The out parameter stays untouched on failure, so a client that used it anyway would not see
    // 42.
    if (openResult == 0) connection = connectionToGive;
    return openResult;
  }
  void release(ServiceHandle s) override { released.push_back(s); }
  KernReturn close(ConnectionHandle connection) override {
    closed.push_back(connection);
    return 0;
  }

  // Records the request, then applies failures from the outside in: the armed kernel return, the
  // failing indexes, the table's answer, and last the armed result byte. A kernel failure returns
  // before `output` is written.
  KernReturn callStructMethod(ConnectionHandle connection, std::uint32_t selector, const void* input,
                              std::size_t inputSize, void* output, std::size_t* outputSize) override {
    Call call{connection, selector, {}, inputSize, *outputSize};
    std::memcpy(call.input.data(), input, std::min<std::size_t>(inputSize, 80));
    // Recorded before any failure is applied, so failed calls count in `calls` too.
    calls.push_back(call);
    // The exchange disarms the failure as it is returned. If a result byte is armed as well, it
    // stays for the following call.
    if (nextKernelReturn != 0) return std::exchange(nextKernelReturn, 0);
    if (call.input[42] == 8 && kernelFailingIndexes.contains(u32At(call.input, 44))) return kernelFailure;
    Record reply{};
    answer(call.input, reply);
    // Set after answer(), so the reply may hold good data next to an error byte. A client that
    // skipped the result byte would return that data as valid.
    if (nextResult != 0) reply[40] = std::exchange(nextResult, 0);
    std::memcpy(output, reply.data(), 80);
    *outputSize = 80;
    return 0;
  }

  // Plays the controller. The command is at offset 42; 8 looks up a name by the index at offset
  // 44, 9 returns size and type at 28 and 32, and 5 returns the data from 48. An untouched result
  // byte at 40 means success.
  void answer(const Record& request, Record& reply) {
    const std::uint8_t command = request[42];
    if (command == 8) {
      const std::uint32_t index = u32At(request, 44);
      // The range test also guards the table access below, so an index past the end answers an
      // error just like a failing one.
      if (resultFailingIndexes.contains(index) || index >= table.size()) {
        reply[40] = 0xB8;
        return;
      }
      putU32(reply, 0,
             indexCodeOverride.contains(index) ? indexCodeOverride[index] : code(table[index].name));
      return;
    }
    const std::uint32_t key = u32At(request, 0);
    // The count comes from the table's size or the override, even if the table has its own "#KEY"
    // entry. That entry still serves the index and key-info commands.
    if (key == code("#KEY") && command == 5) {
      const auto count = keyCountOverride.value_or(static_cast<std::uint32_t>(table.size()));
      // Big-endian, as the client expects of a ui32 value: a count of 6 is stored as 00 00 00 06.
      reply[48] = static_cast<std::uint8_t>(count >> 24);
      reply[49] = static_cast<std::uint8_t>(count >> 16);
      reply[50] = static_cast<std::uint8_t>(count >> 8);
      reply[51] = static_cast<std::uint8_t>(count);
      return;
    }
    for (const auto& entry : table) {
      if (code(entry.name) != key) continue;
      if (command == 9) {
        // Leaves the loop for the error at the end, the same answer an unknown key gets.
        if (infoFailingKeys.contains(entry.name)) break;
        putU32(reply, 28, static_cast<std::uint32_t>(entry.bytes.size()));
        putU32(reply, 32, code(entry.type));
      } else if (command == 5) {
        // Copies the whole value whatever size was requested, which leaves the trimming to the
        // client. The payload runs from 48 to 80, so an entry may hold at most 32 bytes.
        std::copy(entry.bytes.begin(), entry.bytes.end(), reply.begin() + 48);
      }
      // A write command (6) for a known key ends here with a zeroed reply, which means success.
      // The table is not changed, so a later read still gives the old bytes.
      return;
    }
    reply[40] = 0x84;
  }
};

// The transport is shared with the client, so a test can still look at it after the client has
// been destroyed.
class SMCClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();

  // Creates a client on the shared transport. Table and failures may be set before or after, since
  // creation sends no struct call.
  std::unique_ptr<SMCClient> open() {
    auto client = SMCClient::create(transport);
    EXPECT_TRUE(client);
    return client;
  }
};

TEST_F(SMCClientTest, CreateOpensTheFirstSMCServiceAndClosesOnceOnDestruction) {
  {
    auto client = open();
    EXPECT_EQ(transport->matchedClasses, std::vector<std::string>{"AppleSMC"});
    EXPECT_EQ(transport->openTypes, std::vector<std::uint32_t>{0});
    EXPECT_EQ(transport->released, std::vector<ServiceHandle>{7});
    EXPECT_TRUE(transport->closed.empty());
  }
  // The block above destroyed the client. Comparing the whole list also proves that the connection
  // was closed once and not twice.
  EXPECT_EQ(transport->closed, std::vector<ConnectionHandle>{42});
}

TEST_F(SMCClientTest, CreateFailsWithoutServiceOrWhenOpenFails) {
  transport->service = 0;
  EXPECT_FALSE(SMCClient::create(transport));
  // Without a service the client must not even try to open a connection.
  EXPECT_TRUE(transport->openTypes.empty());

  transport->service = 7;
  transport->openResult = kernelFailure;
  EXPECT_FALSE(SMCClient::create(transport));
  // One entry for two attempts: the first found no service and so had nothing to release.
  EXPECT_EQ(transport->released, std::vector<ServiceHandle>{7});  // released whatever the outcome
  EXPECT_TRUE(transport->closed.empty());
  EXPECT_FALSE(SMCClient::create(nullptr));
}

TEST_F(SMCClientTest, KeyNamedSendsOneKeyInfoCommandEveryTime) {
  transport->table = {{"FNum", "ui8 ", {2}}};
  auto client = open();
  const auto key = client->key("FNum");
  ASSERT_TRUE(key);
  // The fields are code, name, size and type; size 1 is the length of the table entry's bytes.
  EXPECT_EQ(*key, (SMCClient::Key{0x464E756D, "FNum", 1, "ui8 "}));
  ASSERT_EQ(transport->calls.size(), 1u);
  const auto& call = transport->calls[0];
  EXPECT_EQ(call.connection, 42u);
  EXPECT_EQ(call.selector, 2u);
  EXPECT_EQ(call.inputSize, 80u);
  EXPECT_EQ(call.outputCapacity, 80u);
  EXPECT_EQ(u32At(call.input, 0), 0x464E756Du);
  EXPECT_EQ(call.input[42], 9);
  // Size and payload stay zero, because a key-info request asks for them rather than giving them.
  expectOnlyFieldsSet(call.input, {{0, 4}, {42, 1}});

  client->key("FNum");
  EXPECT_EQ(transport->calls.size(), 2u) << "the client must not cache";
}

// The table is empty, so each lookup fails; what counts is the key code in the recorded request.
TEST_F(SMCClientTest, KeyNamedPacksNamesByteByByte) {
  auto client = open();
  client->key("Tx ");
  client->key("ABCDE");
  client->key("Ftst");
  ASSERT_EQ(transport->calls.size(), 3u);
  // Three characters leave the top byte zero: 00, then 54 78 20.
  EXPECT_EQ(u32At(transport->calls[0].input, 0), 0x00547820u);   // the trailing blank is the last byte
  EXPECT_EQ(u32At(transport->calls[1].input, 0), code("BCDE"));  // a longer name keeps its last four
  EXPECT_EQ(u32At(transport->calls[2].input, 0), 0x46747374u);
}

TEST_F(SMCClientTest, KeyNamedIsNoneOnKernelFailureOrResultByte) {
  transport->table = {{"FNum", "ui8 ", {2}}};
  auto client = open();
  transport->nextKernelReturn = kernelFailure;
  EXPECT_FALSE(client->key("FNum"));
  transport->nextResult = 0x84;
  EXPECT_FALSE(client->key("FNum"));
  // Nothing is armed here; the error comes from the table, which has no such key.
  EXPECT_FALSE(client->key("None"));
}

TEST_F(SMCClientTest, ReadBytesSendsReadCommandAndReturnsExactlyDataSizeBytes) {
  transport->table = {{"F0Ac", "flt ", {0x00, 0x00, 0x96, 0x45}}};
  auto client = open();
  const SMCClient::Key key{code("F0Ac"), "F0Ac", 4, "flt "};
  EXPECT_EQ(client->readBytes(key), (Bytes{0x00, 0x00, 0x96, 0x45}));
  // A reference into a vector that grows with each call. It must not be used after the next
  // request, which may move the elements.
  const auto& call = transport->calls.back();
  EXPECT_EQ(u32At(call.input, 0), code("F0Ac"));
  EXPECT_EQ(u32At(call.input, 28), 4u);
  EXPECT_EQ(call.input[42], 5);
  expectOnlyFieldsSet(call.input, {{0, 4}, {28, 4}, {42, 1}});
  // The bytes are little-endian 0x45960000, which is 4096 * 1.171875 = 4800 as a float.
  EXPECT_EQ(client->readValue(key), 4800.0);

  // Two bytes of a four-byte value: the reply's tail is not returned.
  EXPECT_EQ(client->readBytes({code("F0Ac"), "F0Ac", 2, "flt "}), (Bytes{0x00, 0x00}));
  // The same four bytes under another type: big-endian 0x00009645 is 38469. The type in the key
  // passed in decides, not the one in the table.
  EXPECT_EQ(client->readValue({code("F0Ac"), "F0Ac", 4, "ui32"}), 38469.0);
  EXPECT_EQ(client->readValue({code("F0Ac"), "F0Ac", 4, "ch8*"}), std::nullopt);
}

TEST_F(SMCClientTest, ReadFailuresAreNone) {
  transport->table = {{"F0Ac", "flt ", {0x00, 0x00, 0x96, 0x45}}};
  auto client = open();
  const SMCClient::Key key{code("F0Ac"), "F0Ac", 4, "flt "};
  transport->nextKernelReturn = kernelFailure;
  EXPECT_EQ(client->readBytes(key), std::nullopt);
  // The reply still holds the right four bytes, so the result byte alone must turn the read into
  // none.
  transport->nextResult = 0x85;
  EXPECT_EQ(client->readValue(key), std::nullopt);

  const auto sent = transport->calls.size();
  // Sizes 0 and 33 lie just outside the 1 to 32 bytes the payload can carry.
  EXPECT_EQ(client->readBytes({code("F0Ac"), "F0Ac", 0, "flt "}), std::nullopt);
  EXPECT_EQ(client->readBytes({code("F0Ac"), "F0Ac", 33, "flt "}), std::nullopt);
  EXPECT_EQ(transport->calls.size(), sent) << "bad sizes must not reach the kernel";
}

TEST_F(SMCClientTest, WriteBytesSendsWriteCommandWithTheBytesAtTheirOffset) {
  transport->table = {{"F0md", "ui8 ", {0}}, {"F0Tg", "flt ", {0, 0, 0, 0}}};
  auto client = open();
  const SMCClient::Key mode{code("F0md"), "F0md", 1, "ui8 "};
  EXPECT_TRUE(client->writeBytes(Bytes{1}, mode).ok());
  const auto& call = transport->calls.back();
  EXPECT_EQ(u32At(call.input, 0), code("F0md"));
  EXPECT_EQ(u32At(call.input, 28), 1u);
  EXPECT_EQ(call.input[42], 6);
  EXPECT_EQ(call.input[48], 1);
  expectOnlyFieldsSet(call.input, {{0, 4}, {28, 4}, {42, 1}, {48, 1}});

  // The write below adds a record, so `call` is finished with and a new reference is taken.
  const SMCClient::Key target{code("F0Tg"), "F0Tg", 4, "flt "};
  EXPECT_TRUE(client->writeValue(4800, target).ok());
  const auto& valueCall = transport->calls.back();
  EXPECT_EQ(valueCall.input[42], 6);
  EXPECT_EQ(Bytes(valueCall.input.begin() + 48, valueCall.input.begin() + 52),
            (Bytes{0x00, 0x00, 0x96, 0x45}));
  expectOnlyFieldsSet(valueCall.input, {{0, 4}, {28, 4}, {42, 1}, {48, 4}});
}

// One refused write. `kernelReturn` and `result` are armed before the call, and `sends` tells
// whether a request should have reached the transport.
struct WriteErrorCase {
  const char* label;
  SMCClient::Key key;
  Bytes bytes;
  KernReturn kernelReturn;
  std::uint8_t result;
  SMCClient::WriteError expected;
  bool sends;
};

TEST_F(SMCClientTest, WriteBytesErrors) {
  const SMCClient::Key mode{code("F0md"), "F0md", 1, "ui8 "};
  // In the rows for sizes 0 and 33 the payload length equals the key's size, so a comparison of
  // the two would pass; the size limits have to refuse them.
  const std::vector<WriteErrorCase> cases = {
      {"two bytes to a one-byte key", mode, {1, 2}, 0, 0, SMCClient::WriteError::invalidPayload(), false},
      {"no bytes", mode, {}, 0, 0, SMCClient::WriteError::invalidPayload(), false},
      {"key of size 0",
       {code("F0md"), "F0md", 0, "ui8 "},
       {},
       0,
       0,
       SMCClient::WriteError::invalidPayload(),
       false},
      {"key of size 33",
       {code("F0md"), "F0md", 33, "ui8 "},
       Bytes(33, 0),
       0,
       0,
       SMCClient::WriteError::invalidPayload(),
       false},
      {"kernel failure", mode, {1}, kernelFailure, 0, SMCClient::WriteError::transport(kernelFailure), true},
      {"SMC result byte", mode, {1}, 0, 0x86, SMCClient::WriteError::controller(0x86), true},
  };
  auto client = open();
  for (const auto& c : cases) {
    const auto sent = transport->calls.size();
    transport->nextKernelReturn = c.kernelReturn;
    transport->nextResult = c.result;
    const auto written = client->writeBytes(c.bytes, c.key);
    // ASSERT, because error() is read next and a successful write has none.
    ASSERT_FALSE(written.ok()) << c.label << ": no error";
    EXPECT_EQ(written.error(), c.expected) << c.label;
    EXPECT_EQ(transport->calls.size(), sent + (c.sends ? 1 : 0)) << c.label;
    // Disarms whatever the call did not use, so that it cannot spill into the next case.
    transport->nextKernelReturn = 0;
    transport->nextResult = 0;
  }
}

TEST_F(SMCClientTest, WriteErrorCarriesCaseAndPayload) {
  const auto transportError = SMCClient::WriteError::transport(kernelFailure);
  EXPECT_EQ(transportError.kind(), SMCClient::WriteError::Case::transport);
  EXPECT_EQ(transportError.kernelReturn(), kernelFailure);
  const auto controllerError = SMCClient::WriteError::controller(0x84);
  EXPECT_EQ(controllerError.kind(), SMCClient::WriteError::Case::controller);
  EXPECT_EQ(controllerError.result(), 0x84);
  EXPECT_NE(SMCClient::WriteError::invalidPayload(), SMCClient::WriteError::unsupportedType());
}

TEST_F(SMCClientTest, WriteValueThatCannotBeEncodedSendsNothing) {
  auto client = open();
  // In order: a fraction and a negative number for an integer type, a type that can be read but
  // not written, and a float key with the wrong size.
  const struct {
    SMCClient::Key key;
    double value;
  } cases[] = {
      {{code("F0md"), "F0md", 1, "ui8 "}, 1.5},
      {{code("F0md"), "F0md", 1, "ui8 "}, -1},
      {{code("TB0T"), "TB0T", 2, "sp78"}, 30},
      {{code("F0Tg"), "F0Tg", 2, "flt "}, 1000},
  };
  for (const auto& c : cases) {
    const auto written = client->writeValue(c.value, c.key);
    ASSERT_FALSE(written.ok()) << c.key.dataType << " " << c.value;
    EXPECT_EQ(written.error().kind(), SMCClient::WriteError::Case::unsupportedType);
  }
  EXPECT_TRUE(transport->calls.empty());
}

TEST_F(SMCClientTest, KeysWhereEnumeratesInIndexOrderAndTestsBeforeAskingForInfo) {
  // Index order is table order. The filter drops the first two names and keeps the other four.
  transport->table = {{"#KEY", "ui32", {0, 0, 0, 6}}, {"F0Ac", "flt ", {0, 0, 0, 0}},
                      {"Tp01", "flt ", {0, 0, 0, 0}}, {"Tp05", "sp78", {0, 0}},
                      {"Tg0D", "flt ", {0, 0, 0, 0}}, {"Te0S", "ioft", Bytes(8, 0)}};
  auto client = open();
  const auto keys = client->keys([](std::string_view name) { return name.starts_with("T"); });
  EXPECT_EQ(keys, (std::vector<SMCClient::Key>{{code("Tp01"), "Tp01", 4, "flt "},
                                               {code("Tp05"), "Tp05", 2, "sp78"},
                                               {code("Tg0D"), "Tg0D", 4, "flt "},
                                               {code("Te0S"), "Te0S", 8, "ioft"}}));

  const auto& calls = transport->calls;
  // One count read, six index commands, four key-info commands for the accepted names.
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_EQ(u32At(calls[0].input, 0), code("#KEY"));
  // The count is read as a fixed four-byte value, with no key-info command before it.
  EXPECT_EQ(u32At(calls[0].input, 28), 4u);
  EXPECT_EQ(calls[0].input[42], 5);
  expectOnlyFieldsSet(calls[0].input, {{0, 4}, {28, 4}, {42, 1}});
  EXPECT_EQ(calls[1].input[42], 8);
  EXPECT_EQ(u32At(calls[1].input, 44), 0u);
  expectOnlyFieldsSet(calls[1].input, {{42, 1}, {44, 4}});
  EXPECT_EQ(calls[2].input[42], 8);  // F0Ac rejected: no key-info command follows
  EXPECT_EQ(u32At(calls[2].input, 44), 1u);
  EXPECT_EQ(calls[3].input[42], 8);
  EXPECT_EQ(u32At(calls[3].input, 44), 2u);
  EXPECT_EQ(calls[4].input[42], 9);
  EXPECT_EQ(u32At(calls[4].input, 0), code("Tp01"));
  expectOnlyFieldsSet(calls[4].input, {{0, 4}, {42, 1}});
}

// Follows seven indexes: 0 is listed, 1 fails, 2 is tested but has no info, 3 is tested under an
// unprintable code that matches no table name, 4 is listed, and 5 and 6 lie past the table.
TEST_F(SMCClientTest, KeysWhereSkipsIndexesAndKeysThatFail) {
  transport->table = {{"Tp01", "flt ", {0, 0, 0, 0}},
                      {"Tp05", "flt ", {0, 0, 0, 0}},
                      {"Tp09", "flt ", {0, 0, 0, 0}},
                      {"Tp0D", "flt ", {0, 0, 0, 0}},
                      {"Tp0H", "flt ", {0, 0, 0, 0}}};
  transport->resultFailingIndexes = {1};
  transport->infoFailingKeys = {"Tp09"};
  transport->indexCodeOverride[3] = 0x54F03031;  // a byte of 0x80 or more
  transport->keyCountOverride = 7;               // two indexes past the table answer an error
  auto client = open();
  std::vector<std::string> tested;
  const auto keys = client->keys([&](std::string_view name) {
    tested.emplace_back(name);
    return true;
  });
  EXPECT_EQ(tested, (std::vector<std::string>{"Tp01", "Tp09", "????", "Tp0H"}));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].name, "Tp01");
  EXPECT_EQ(keys[1].name, "Tp0H");
}

// Index 0 fails in the kernel, so the first name tested is Tp05. Its key-info command then fails
// too, and Tp09 is still listed.
TEST_F(SMCClientTest, KeysWhereGoesOnAfterKernelFailures) {
  transport->table = {
      {"Tp01", "flt ", {0, 0, 0, 0}}, {"Tp05", "flt ", {0, 0, 0, 0}}, {"Tp09", "flt ", {0, 0, 0, 0}}};
  transport->kernelFailingIndexes = {0};
  auto client = open();
  int tested = 0;
  const auto keys = client->keys([&](std::string_view) {
    // Fail the key-info command of the first accepted key.
    if (tested++ == 0) transport->nextKernelReturn = kernelFailure;
    return true;
  });
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].name, "Tp09");
  EXPECT_EQ(tested, 2);
}

TEST_F(SMCClientTest, KeysWhereIsEmptyWhenTheCountCannotBeRead) {
  transport->table = {{"Tp01", "flt ", {0, 0, 0, 0}}};
  auto client = open();
  transport->nextKernelReturn = kernelFailure;
  EXPECT_TRUE(client->keys([](std::string_view) { return true; }).empty());
  transport->nextResult = 0x84;
  EXPECT_TRUE(client->keys([](std::string_view) { return true; }).empty());
  // One count read for each attempt, and no index command after either.
  EXPECT_EQ(transport->calls.size(), 2u);
}

}  // namespace
