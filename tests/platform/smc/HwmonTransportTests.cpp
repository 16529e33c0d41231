// The hwmon transport's pure parts on plain files: device discovery against the
// device tree, the key table, value encodings and the mapping of errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/smc/hwmon/FlattenedDeviceTree.h"
#include "platform/smc/hwmon/HwmonDevice.h"
#include "platform/smc/hwmon/HwmonKeyTable.h"
#include "platform/smc/hwmon/HwmonTransport.h"
#include "tests/platform/smc/HwmonFakeTree.h"

using namespace oxmere;

namespace {

using namespace platform::smc::hwmon;
using hwmon_test::FakeFan;
using hwmon_test::FakeSensor;
using hwmon_test::FakeTree;
using hwmon_test::readText;
using hwmon_test::writeText;
using Record = HwmonTransport::Record;

// The two fans differ in every value, so an answer taken from the wrong channel shows up. Fan
// numbers in keys count from 0 and channels from 1: F1Md belongs to fan2.
std::vector<FakeFan> twoFans() {
  FakeFan left{"Left", 1210, 1000, 5000, 1200, "F0Md"};
  FakeFan right{"Right", 1310, 1100, 5500, 1300, "F1Md"};
  return {left, right};
}

// Listed in device-tree order, which is not the order of their names.
std::vector<FakeSensor> sensors() {
  // Fields are node, key, label and millidegrees. By name TB0T would come first; here it is third
  // and becomes temp3.
  return {{"TW0P", "TW0P", "WiFi", 41500},
          {"Tp01", "Tp01", "CPU core", 52250},
          {"TB0T", "TB0T", "Battery", 30000}};
}

// Builds a request record: key code in bytes 0 to 3, data size at 28, command at 42. Replies use
// the same layout, with the result at 40 (0 is success) and the value from 48 on. The tests send 5
// to read a key, 6 to write one, 8 to get a key by its index and 9 to get a key's type
// information.
Record command(std::uint8_t code, const std::string& key = "", std::uint32_t size = 0) {
  Record r{};
  const std::uint32_t packed = keyCode(key);
  std::memcpy(r.data(), &packed, 4);
  std::memcpy(r.data() + 28, &size, 4);
  r[42] = code;
  return r;
}

// Copied with memcpy because the record is a byte array; a cast pointer would break the aliasing
// rules.
float floatAt(const Record& r) {
  float value;
  std::memcpy(&value, r.data() + 48, 4);
  return value;
}

// The size in the record has to be the key's own, 4 for a float key. The float is copied in host
// byte order.
Record writeFloat(HwmonTransport& transport, const std::string& key, float value) {
  Record r = command(6, key, 4);
  std::memcpy(r.data() + 48, &value, 4);
  return transport.execute(r);
}

// For the one-byte mode keys. The caller checks byte 40 of the returned record, as a refusal is
// reported there and not thrown.
Record writeByte(HwmonTransport& transport, const std::string& key, std::uint8_t value) {
  Record r = command(6, key, 1);
  r[48] = value;
  return transport.execute(r);
}

// /b stands before /a, so a parser that sorts its nodes fails. The explicit string lengths keep
// the terminating NUL in the value, and the empty value of x must come back as a property that
// exists.
TEST(FlattenedDeviceTreeTest, RoundTripsNodesInTheirOrder) {
  const std::vector<DeviceTreeNode> nodes{{"/", {{"model", std::string("Apple\0", 6)}}},
                                          {"/b", {{"x", "123"}}},
                                          {"/b/z", {}},
                                          {"/a", {{"x", ""}, {"label", std::string("odd\0", 4)}}}};
  const auto parsed = parseFlattenedDeviceTree(encodeFlattenedDeviceTree(nodes));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ((*parsed)[i].path, nodes[i].path);
    EXPECT_EQ((*parsed)[i].properties, nodes[i].properties);
  }
  const auto children = childrenOf(*parsed, "/");
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->path, "/b");  // tree order, not name order

  // The header still states the full size, so a blob eight bytes shorter must be refused, not read
  // past its end.
  std::string truncated = encodeFlattenedDeviceTree(nodes);
  truncated.resize(truncated.size() - 8);
  EXPECT_FALSE(parseFlattenedDeviceTree(truncated));
  EXPECT_FALSE(parseFlattenedDeviceTree("not a tree"));
}

// Boot loaders that edit the tree leave NOP tokens anywhere between tokens;
// the kernel steps over them.
TEST(FlattenedDeviceTreeTest, ReadsATreeWithNopTokensAsTheKernelDoes) {
  // The root's only property is kept at 6 bytes because the offsets below are worked out from it.
  const std::vector<DeviceTreeNode> nodes{
      {"/", {{"model", std::string("Apple\0", 6)}}}, {"/soc", {{"x", "1234"}}}, {"/soc/hwmon", {}}};
  std::string blob = encodeFlattenedDeviceTree(nodes);
  // Header fields are big-endian. The cast to an unsigned byte comes first, since a negative char
  // would otherwise spread its sign bits over the higher bytes.
  auto word = [&](std::size_t at) {
    return (std::uint32_t{static_cast<std::uint8_t>(blob[at])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(blob[at + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(blob[at + 2])} << 8) |
           static_cast<std::uint8_t>(blob[at + 3]);
  };
  auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) blob[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  // Both are read before anything is inserted. The root opens with a 4-byte token and an empty
  // name padded to 4, which makes 8. Its property takes 12 bytes of token, length and name offset
  // plus 6 bytes of value padded to 8, which makes 20.
  const std::uint32_t structOffset = word(8), structSize = word(36);
  // Before the root, after the root's name, between the root's property and its
  // child, and before the end token.
  const std::vector<std::size_t> places{structOffset + structSize - 4, structOffset + 8 + 20,
                                        structOffset + 8, structOffset};
  // The places run from the highest offset to the lowest, so an insertion never moves one that is
  // still to come.
  for (std::size_t at : places) blob.insert(at, std::string("\0\0\0\4", 4));
  // Four tokens of 4 bytes make 16. The strings block lies behind the structure block and moves by
  // that much, while the structure block keeps its offset and only grows.
  const auto added = static_cast<std::uint32_t>(4 * places.size());
  put(4, word(4) + added);    // total size
  put(12, word(12) + added);  // strings offset
  put(36, structSize + added);
  const auto parsed = parseFlattenedDeviceTree(blob);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ((*parsed)[i].path, nodes[i].path);
    EXPECT_EQ((*parsed)[i].properties, nodes[i].properties);
  }
}

// The tree also holds an unrelated device as hwmon0, so discovery has to go by the driver's name
// and not take the first entry.
TEST(HwmonDiscoveryTest, MacsmcChannelsFollowTheFlattenedTreeOrder) {
  FakeTree tree;
  tree.macsmc(twoFans(), sensors());
  const auto found = findHwmonDevice(tree.root);
  ASSERT_TRUE(found.device) << found.problem;
  EXPECT_EQ(found.device->driver, Driver::macsmc);
  EXPECT_EQ(found.device->attributes, tree.hwmon());
  ASSERT_EQ(found.device->fans.size(), 2u);
  // Channels count from 1 while the vector counts from 0.
  EXPECT_EQ(found.device->fans[1].channel, 2);
  EXPECT_EQ(found.device->fans[1].modeKey, "F1Md");
  ASSERT_EQ(found.device->temperatures.size(), 3u);
  EXPECT_EQ(found.device->temperatures[0].key, "TW0P");
  EXPECT_EQ(found.device->temperatures[2].key, "TB0T");
  EXPECT_EQ(found.device->temperatures[2].channel, 3);
}

// Each case damages one thing in a good tree. Discovery must then return no device at all and say
// why, because a channel tied to the wrong node would report or drive the wrong part.
TEST(HwmonDiscoveryTest, RefusesOnlyAChannelNoNodeCanCarry) {
  struct Case {
    const char* name;
    std::function<void(FakeTree&)> spoil;
    const char* problem;  // part of the reason given
  };
  // In the first case fan1 has already used the node labelled Left, and the one left over is
  // labelled Right. In the second, temp1 reading Battery fits only the third node, which leaves
  // none behind it for temp2. In the third, four channels face three nodes.
  const std::vector<Case> cases{
      {"a fan label disagrees", [](FakeTree& t) { writeText(t.hwmon() / "fan2_label", "Left\n"); },
       "fan2_label reads \"Left\" but no fan node from fan-F1Ac on fits it"},
      {"a sensor label comes too early",
       [](FakeTree& t) { writeText(t.hwmon() / "temp1_label", "Battery\n"); },
       "temp2_label reads \"CPU core\" but no temp node is left"},
      {"more channels than nodes",
       [](FakeTree& t) {
         writeText(t.hwmon() / "temp4_input", "1000\n");
         writeText(t.hwmon() / "temp4_label", "Extra\n");
       },
       "temp4_label reads \"Extra\""},
      {"no device tree node",
       [](FakeTree& t) {
         std::filesystem::remove(t.root / "devices/platform/23e400000.smc/macsmc_hwmon/of_node");
       },
       "device/of_node"},
  };
  for (const auto& c : cases) {
    // A fresh tree per case keeps one case's damage out of the next.
    FakeTree tree;
    tree.macsmc(twoFans(), sensors());
    c.spoil(tree);
    const auto found = findHwmonDevice(tree.root);
    EXPECT_FALSE(found.device) << c.name;
    EXPECT_NE(found.problem.find(c.problem), std::string::npos) << c.name << ": " << found.problem;
  }
  // With no device at all the problem text stays empty. That is how a caller tells missing
  // hardware from a device that was found but refused.
  FakeTree empty;
  const auto nothing = findHwmonDevice(empty.root);
  EXPECT_FALSE(nothing.device);
  EXPECT_TRUE(nothing.problem.empty());
}

// The driver skips a node whose key the SMC lacks, which shifts every later
// channel; labels (at most 31 bytes of them) tell which node a channel is, on
// both kernel trees' layouts, with the node order (root) or without it.
TEST(HwmonDiscoveryTest, SkippedNodesAndLongLabelsOnBothLayoutsWithAndWithoutTheOrder) {
  // The driver's label file ends after 31 bytes, at "displa", while the node keeps all 38.
  // Discovery must compare the cut text, or fan1 would fit no node.
  const std::string longLabel = "Left fan, the one by the display hinge";  // 38 bytes
  for (const bool asahi : {false, true}) {
    for (const bool ordered : {true, false}) {
      SCOPED_TRACE(std::string(asahi ? "Asahi" : "mainline") + (ordered ? ", fdt" : ", no fdt"));
      FakeTree tree;
      // Layout and absent keys have to be set before macsmc() runs, as it reads them while writing
      // the files.
      tree.asahi = asahi;
      tree.absent = {"Tp01"};  // the middle node: TB0T becomes temp2
      auto fans = twoFans();
      fans[0].label = longLabel;
      tree.macsmc(fans, sensors());
      // The nodes are still there as directories, but their order is gone, so the labels alone
      // must settle the channels.
      if (!ordered) std::filesystem::remove(tree.root / "firmware/fdt");
      const auto found = findHwmonDevice(tree.root);
      ASSERT_TRUE(found.device) << found.problem;
      EXPECT_EQ(found.device->layout, asahi ? "Asahi" : "mainline");
      ASSERT_EQ(found.device->fans.size(), 2u);
      EXPECT_EQ(found.device->fans[0].modeKey, "F0Md");
      EXPECT_EQ(found.device->fans[1].modeKey, "F1Md");
      ASSERT_EQ(found.device->temperatures.size(), 2u);
      EXPECT_EQ(found.device->temperatures[0].key, "TW0P");
      EXPECT_EQ(found.device->temperatures[1].key, "TB0T");
      EXPECT_EQ(found.device->temperatures[1].channel, 2);
      // The note has to appear exactly when the flattened tree could not be read, so a missing
      // note with the order lost fails too.
      const bool saysRoot =
          std::any_of(found.device->notes.begin(), found.device->notes.end(),
                      [](const std::string& n) { return n.find("root only") != std::string::npos; });
      EXPECT_EQ(saysRoot, !ordered);
    }
  }
}

// Mainline writes no label file for a node without a label: two such nodes, one
// of them skipped, leave the channel's node unknown even in order. It is left
// out rather than guessed; a channel the labels do settle stays.
TEST(HwmonDiscoveryTest, AChannelTheLabelsCannotSettleIsLeftOut) {
  // TW0P becomes temp1. TH0a is skipped, so TH0b becomes temp2, but with no label file temp2 could
  // belong to either node.
  FakeTree tree;
  tree.absent = {"TH0a"};
  tree.macsmc(twoFans(),
              {{"TW0P", "TW0P", "WiFi", 41500}, {"TH0a", "TH0a", "", 30000}, {"TH0b", "TH0b", "", 31000}});
  const auto found = findHwmonDevice(tree.root);
  ASSERT_TRUE(found.device) << found.problem;
  ASSERT_EQ(found.device->temperatures.size(), 1u);
  EXPECT_EQ(found.device->temperatures[0].key, "TW0P");
  // The channel must not vanish silently: the note names it and both nodes it could be.
  const bool named =
      std::any_of(found.device->notes.begin(), found.device->notes.end(), [](const std::string& n) {
        return n.find("temp2 could be temperature-TH0a or temperature-TH0b") != std::string::npos;
      });
  EXPECT_TRUE(named);
}

// No mode key is made up for a fan whose node names none: the key table has
// none for it, so no session can take the fans over.
TEST(HwmonDiscoveryTest, AFanWithoutAModeKeyIsNotOfferedForControl) {
  FakeTree tree;
  auto fans = twoFans();
  fans[1].modeKey.clear();
  tree.macsmc(fans, sensors());
  const auto found = findHwmonDevice(tree.root);
  ASSERT_TRUE(found.device) << found.problem;
  EXPECT_EQ(found.device->fans[0].modeKey, "F0Md");
  EXPECT_EQ(found.device->fans[1].modeKey, "");
  // The device is moved into the transport here, so everything checked on it has to come before
  // this line.
  HwmonTransport transport(std::move(*found.device));
  // 0x84 is the answer for a key the table does not hold. Both spellings are tried, since the mode
  // key occurs with an upper-case and a lower-case M.
  EXPECT_EQ(transport.execute(command(5, "F1Md", 1))[40], 0x84);
  EXPECT_EQ(transport.execute(command(5, "F1md", 1))[40], 0x84);
}

TEST(HwmonDiscoveryTest, ApplesmcKeepsItsAttributesOnTheDevice) {
  FakeTree tree;
  // The tree writes each sensor's key into its label file, because that is where this driver's key
  // names are read from.
  tree.applesmc(twoFans(), {{"", "TC0P", "", 50000}, {"", "", "", 1}, {"", "TG0P", "", 60000}});
  const auto found = findHwmonDevice(tree.root);
  ASSERT_TRUE(found.device);
  EXPECT_EQ(found.device->driver, Driver::applesmc);
  EXPECT_EQ(found.device->attributes, tree.hwmon() / "device");
  ASSERT_EQ(found.device->temperatures.size(), 2u);  // the unlabelled sensor has no key name
  EXPECT_EQ(found.device->temperatures[1].key, "TG0P");
  // Leaving out the second sensor does not renumber the third: TG0P must still be read from
  // temp3_input.
  EXPECT_EQ(found.device->temperatures[1].channel, 3);
  // The tree stores no mode key for this driver, so it has to follow from the fan's number: fan2
  // gives F1Md.
  EXPECT_EQ(found.device->fans[1].modeKey, "F1Md");
}

// The table is sorted by code, where upper case comes before lower: F1md follows F1Tg, and Tp01
// follows TW0P. The third fan has no mode key and gets four keys in place of five. The sensor
// named F0Ac clashes with the first fan's speed, and the key is listed once.
TEST(HwmonKeyTableTest, ListsTheKeysInCodeOrderWithTheirTypes) {
  HwmonDevice device;
  device.fans = {{1, "Left", "F0Md"}, {2, "Right", "F1md"}, {3, "", ""}};
  device.temperatures = {{1, "TW0P"}, {2, "Tp01"}, {3, "F0Ac"}};
  const auto table = buildKeyTable(device);
  std::vector<std::string> names;
  for (const auto& key : table) names.push_back(key.name);
  EXPECT_EQ(names, (std::vector<std::string>{"#KEY", "F0Ac", "F0Md", "F0Mn", "F0Mx", "F0Tg", "F1Ac", "F1Mn",
                                             "F1Mx", "F1Tg", "F1md", "F2Ac", "F2Mn", "F2Mx", "F2Tg", "FNum",
                                             "TW0P", "Tp01"}));
  struct Expect {
    const char* name;
    const char* type;
    std::uint32_t size;
    bool writable;
  };
  // Only targets and modes are writable; measured values and counts are not.
  for (const Expect& e :
       {Expect{"#KEY", "ui32", 4, false}, Expect{"FNum", "ui8 ", 1, false}, Expect{"F0Ac", "flt ", 4, false},
        Expect{"F0Tg", "flt ", 4, true}, Expect{"F1md", "ui8 ", 1, true}, Expect{"Tp01", "flt ", 4, false}}) {
    const auto key =
        std::find_if(table.begin(), table.end(), [&](const HwmonKey& k) { return k.name == e.name; });
    ASSERT_NE(key, table.end()) << e.name;
    EXPECT_EQ(key->type, e.type) << e.name;
    EXPECT_EQ(key->size, e.size) << e.name;
    EXPECT_EQ(key->writable(), e.writable) << e.name;
  }
}

// Encodes each value and decodes it again. The float 1200 is 0x44960000, stored lowest byte first,
// while the count 18 is stored highest byte first, so the byte order depends on the key type.
TEST(HwmonKeyTableTest, EncodesValuesAsTheirKeyType) {
  struct Case {
    const char* type;
    double value;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases{
      {"flt ", 1200.0, {0x00, 0x00, 0x96, 0x44}},  // little-endian float
      {"ui8 ", 2.0, {0x02}},
      {"ui8 ", 300.0, {0xFF}},                   // clamped, never wrapped
      {"ui32", 18.0, {0x00, 0x00, 0x00, 0x12}},  // big-endian count
  };
  for (const auto& c : cases) {
    HwmonKey key{"TEST", 0, c.type, c.type == std::string("ui8 ") ? 1u : 4u, KeyRole::fanTarget, 0};
    EXPECT_EQ(encodeKeyValue(key, c.value), c.bytes) << c.type << " " << c.value;
    // A clamped value comes back as the limit: 300 is stored as 0xFF and decodes to 255. The 1e9
    // leaves the other types' values as they are.
    EXPECT_EQ(decodeKeyValue(key, c.bytes.data()),
              std::min(c.value, c.type == std::string("ui8 ") ? 255.0 : 1e9));
  }
  const HwmonKey flt{"F0Tg", 0, "flt ", 4, KeyRole::fanTarget, 0};
  // The little-endian bytes of 0x7FC00000, a NaN. Decoding must give no value, so that no caller
  // compares against it.
  const std::uint8_t nan[4] = {0x00, 0x00, 0xC0, 0x7F};
  EXPECT_FALSE(decodeKeyValue(flt, nan));
  // Temperature attributes are in thousandths of a degree, so 45250 is 45.25; fan speeds are taken
  // as they stand.
  EXPECT_DOUBLE_EQ(valueFromAttribute(KeyRole::temperature, 45250), 45.25);
  EXPECT_DOUBLE_EQ(valueFromAttribute(KeyRole::fanActual, 1203), 1203);
}

// Bad values give 0x89, refused access 0x86 and any other failure listed here 0x82. The transport
// gives the first two for its own refusals as well, so a caller sees one code whoever refused.
TEST(HwmonKeyTableTest, MapsRefusalsToSmcResultsNeverSuccess) {
  const std::vector<std::pair<int, std::uint8_t>> cases{
      {EINVAL, 0x89}, {ERANGE, 0x89}, {EACCES, 0x86}, {EPERM, 0x86},  {EOPNOTSUPP, 0x86},
      {EROFS, 0x86},  {EIO, 0x82},    {ENXIO, 0x82},  {ENOENT, 0x82}, {EISDIR, 0x82},
  };
  for (const auto& [error, result] : cases) EXPECT_EQ(resultForErrno(error), result) << std::strerror(error);
}

// Gives each test its own tree and a transport on it. A failed assertion in SetUp keeps the test
// body from running with a null transport.
class HwmonTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.macsmc(twoFans(), sensors());
    auto found = findHwmonDevice(tree.root);
    ASSERT_TRUE(found.device) << found.problem;
    transport = std::make_unique<HwmonTransport>(std::move(*found.device));
  }
  // Declared before the transport so that it is destroyed after it, and the files outlive the
  // object that uses them.
  FakeTree tree;
  std::unique_ptr<HwmonTransport> transport;
};

// Covers each command on a good tree, then the refusals, each with its own result code.
TEST_F(HwmonTransportTest, AnswersTheRecordFromTheAttributes) {
  EXPECT_EQ(floatAt(transport->execute(command(5, "F1Ac", 4))), 1310.0f);
  EXPECT_EQ(floatAt(transport->execute(command(5, "F1Mx", 4))), 5500.0f);
  EXPECT_EQ(floatAt(transport->execute(command(5, "Tp01", 4))), 52.25f);
  const auto count = transport->execute(command(5, "#KEY", 4));
  EXPECT_EQ(count[40], 0);
  // The count is big-endian in bytes 48 to 51, so the last byte alone holds it below 256. Here it
  // is 15: #KEY, FNum, five keys for each of two fans and three sensors.
  EXPECT_EQ(count[51], transport->keys().size());
  const auto fans = transport->execute(command(5, "FNum", 1));
  EXPECT_EQ(fans[48], 2);

  auto at = command(8);
  at[44] = 0;
  std::uint32_t first = 0;
  std::memcpy(&first, transport->execute(at).data(), 4);
  EXPECT_EQ(first, keyCode("#KEY"));
  // Indexes run from 0 to 14, so the count itself is the first one past the end.
  at[44] = static_cast<std::uint8_t>(transport->keys().size());
  EXPECT_EQ(transport->execute(at)[40], 0xB8);
  const auto info = transport->execute(command(9, "F0Md"));
  std::uint32_t size = 0;
  // The reply carries the key's size at 28, where a request puts its own. A caller can copy it
  // over for the read that follows.
  std::memcpy(&size, info.data() + 28, 4);
  EXPECT_EQ(size, 1u);

  EXPECT_EQ(transport->execute(command(5, "Ftst", 1))[40], 0x84);  // no force-test key
  // A size that differs from the key's is refused, not cut or padded. The next two lines write a
  // key that is read-only and send a command the transport does not have.
  EXPECT_EQ(transport->execute(command(5, "F0Ac", 2))[40], 0xB7);
  EXPECT_EQ(writeFloat(*transport, "F0Ac", 2000)[40], 0x86);
  EXPECT_EQ(transport->execute(command(7, "F0Ac", 4))[40], 0x8B);
}

// This driver has no file for the mode, so the transport derives it from the target: taking a fan
// over writes a target in range, handing it back writes 0. A read of the mode returns what was
// last written with success.
TEST_F(HwmonTransportTest, ModeWritesGoThroughTheTargetAndAreRemembered) {
  EXPECT_EQ(transport->execute(command(5, "F0Md", 1))[48], 0);
  writeText(tree.hwmon() / "fan1_target", "800\n");  // below the minimum, as the SMC's own target can be
  EXPECT_EQ(writeByte(*transport, "F0Md", 1)[40], 0);
  EXPECT_EQ(readText(tree.hwmon() / "fan1_target"), "1000\n");  // clamped into [min, max]
  EXPECT_EQ(transport->execute(command(5, "F0Md", 1))[48], 1);
  // The mode is remembered per fan: taking over the first leaves the second automatic.
  EXPECT_EQ(transport->execute(command(5, "F1Md", 1))[48], 0);

  EXPECT_EQ(writeFloat(*transport, "F0Tg", 2500.6f)[40], 0);
  // The attribute takes whole numbers, and the value is rounded, not cut off.
  EXPECT_EQ(readText(tree.hwmon() / "fan1_target"), "2501\n");
  EXPECT_EQ(writeByte(*transport, "F0Md", 0)[40], 0);
  EXPECT_EQ(readText(tree.hwmon() / "fan1_target"), "0\n");
  EXPECT_EQ(transport->execute(command(5, "F0Md", 1))[48], 0);

  // Values outside what a key can mean are refused before they count as a mode or a target.
  EXPECT_EQ(writeByte(*transport, "F0Md", 3)[40], 0x89);
  EXPECT_EQ(writeFloat(*transport, "F0Tg", -5)[40], 0x89);
}

// A failed write must not change the remembered mode, or the fan would be reported as taken over
// while the driver still runs it.
TEST_F(HwmonTransportTest, AFailedAccessIsAnErrorAndLeavesTheRememberedMode) {
  std::filesystem::remove(tree.hwmon() / "fan2_target");
  // A directory under that name cannot be opened for writing even by root, which a file without
  // write permission would not ensure.
  std::filesystem::create_directory(tree.hwmon() / "fan2_target");  // opens for writing fail
  EXPECT_EQ(writeByte(*transport, "F1Md", 1)[40], 0x82);
  EXPECT_EQ(transport->execute(command(5, "F1Md", 1))[48], 0);
  EXPECT_EQ(writeFloat(*transport, "F1Tg", 2000)[40], 0x82);
  // Tp01 is the second sensor, so this is its file. Its loss has to surface as an error, not as an
  // old or zero temperature.
  std::filesystem::remove(tree.hwmon() / "temp2_input");  // a lost channel
  EXPECT_EQ(transport->execute(command(5, "Tp01", 4))[40], 0x82);
}

// This driver has a file for each: the mode goes to fan2_manual and the target to fan2_output. The
// mode can therefore be read back from the device.
TEST(HwmonApplesmcTransportTest, DrivesOutputAndManual) {
  FakeTree tree;
  tree.applesmc(twoFans(), {{"", "TC0P", "", 50000}});
  auto found = findHwmonDevice(tree.root);
  ASSERT_TRUE(found.device);
  HwmonTransport transport(std::move(*found.device));
  const auto device = tree.hwmon() / "device";
  EXPECT_EQ(writeByte(transport, "F1Md", 1)[40], 0);
  EXPECT_EQ(readText(device / "fan2_manual"), "1\n");
  EXPECT_EQ(writeFloat(transport, "F1Tg", 3000)[40], 0);
  EXPECT_EQ(readText(device / "fan2_output"), "3000\n");
  EXPECT_EQ(floatAt(transport.execute(command(5, "F1Tg", 4))), 3000.0f);
  writeText(device / "fan2_manual", "0\n");  // someone else handed it back: read back, not remembered
  EXPECT_EQ(transport.execute(command(5, "F1Md", 1))[48], 0);
  EXPECT_EQ(floatAt(transport.execute(command(5, "TC0P", 4))), 50.0f);
}

// How many of this process's descriptors are open on `path`.
int descriptorsOn(const std::filesystem::path& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

// Each attribute is opened once and read with pread from then on; a read that
// fails drops its descriptor, so the next read opens the file again (sysfs
// makes a new node for a channel that comes back).
TEST(HwmonApplesmcTransportTest, KeepsAttributesOpenAndOpensOneAgainAfterAFailedRead) {
  FakeTree tree;
  tree.applesmc(twoFans(), {{"", "TC0P", "", 50000}});
  auto found = findHwmonDevice(tree.root);
  ASSERT_TRUE(found.device);
  HwmonTransport transport(std::move(*found.device));
  // The canonical path is what descriptorsOn() compares with, in case the temporary directory lies
  // behind a symlink.
  const auto input = std::filesystem::canonical(tree.hwmon() / "device/fan1_input");
  auto speed = [&] { return transport.execute(command(5, "F0Ac", 4)); };
  const float initial = floatAt(speed());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(floatAt(speed()), initial);
  // Four reads so far have to share one descriptor.
  EXPECT_EQ(descriptorsOn(input), 1);

  writeText(input, "1500\n");  // in place, as sysfs renders a new value
  EXPECT_EQ(floatAt(speed()), 1500.0f);
  // Text that is no number counts as a failed read, just like an I/O error, and costs the
  // attribute its descriptor.
  writeText(input, "garbled\n");
  EXPECT_EQ(speed()[40], 0x82);
  EXPECT_EQ(descriptorsOn(input), 0);
  // A new file under the same name: only a fresh open sees it.
  writeText(input.string() + ".new", "1700\n");
  // The rename puts another inode under the name. A descriptor kept from before would go on
  // reading "garbled", so 1700 proves the file was opened again.
  std::filesystem::rename(input.string() + ".new", input);
  EXPECT_EQ(floatAt(speed()), 1700.0f);
  EXPECT_EQ(descriptorsOn(input), 1);
}

}  // namespace
