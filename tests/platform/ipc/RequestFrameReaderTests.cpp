/*
 * Feeds encoded request frames to RequestFrameReader in pieces of different sizes and checks what
 * comes out, then does the same with malformed headers. A frame is a four-byte big-endian length,
 * one method byte and the data, with the length counting the method byte. The reader is driven by
 * append() followed by next() until that gives nothing; error() then tells an incomplete frame
 * from a bad one. The method table decides which method numbers exist and which may carry data.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/ipc/Frame.h"
#include "platform/ipc/RequestFrameReader.h"
#include "tests/platform/ipc/IpcTestSupport.h"

using namespace oxmere;

namespace {

using platform::ipc::Request;
using platform::ipc::RequestFrameReader;
namespace Frame = platform::ipc::Frame;
using Error = RequestFrameReader::Error;

// Covers methods 0 to 4, with method 2 carrying no data, some data and the largest amount allowed.
std::vector<Request> sampleRequests() {
  return {{0, ""}, {2, R"({"mode":"manual","manualLevel":40,"curves":[]})"}, {1, ""},
          {2, ""}, {2, std::string(Frame::maximumRequestData, 'x')},         {3, ""},
          {4, ""}};
}

std::string frames(const std::vector<Request>& requests) {
  std::string out;
  for (const auto& request : requests) out += Frame::encodeRequest(request.method, request.data);
  return out;
}

// next() gives nothing both when bytes are missing and after an error, so the loop ends either way
// and callers look at error() to tell which.
std::vector<Request> drain(RequestFrameReader& reader) {
  std::vector<Request> out;
  while (auto request = reader.next()) out.push_back(std::move(*request));
  return out;
}

TEST(RequestFrameReaderTest, RequestsRoundTripWhateverTheChunking) {
  const auto requests = sampleRequests();
  const std::string bytes = frames(requests);
  // One append for everything, then single bytes, which split every length field, then 3, which
  // doesn't line up with the four-byte length, then 4096, which cuts the largest frame into many
  // pieces. substr shortens the last piece.
  for (const std::size_t chunk : {bytes.size(), std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    SCOPED_TRACE(chunk);
    RequestFrameReader reader(ipctest::fiveMethods());
    std::vector<Request> received;
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
      reader.append(std::string_view(bytes).substr(offset, chunk));
      for (auto& request : drain(reader)) received.push_back(std::move(request));
    }
    EXPECT_EQ(received, requests);
    EXPECT_FALSE(reader.error());
    // Nothing may remain once the last frame is taken.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(RequestFrameReaderTest, IncompleteFrameWaitsForMoreBytes) {
  RequestFrameReader reader(ipctest::fiveMethods());
  const std::string frame = Frame::encodeRequest(2, "abcdef");
  reader.append(std::string_view(frame).substr(0, frame.size() - 1));
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.error());
  reader.append(frame.substr(frame.size() - 1));
  EXPECT_EQ(reader.next(), (Request{2, "abcdef"}));
}

TEST(RequestFrameReaderTest, FramesOverTheLimitCannotBeEncoded) {
  // One data byte over the limit, plus the method byte, makes a frame one longer than
  // maximumLength.
  EXPECT_THROW(Frame::encodeRequest(2, std::string(Frame::maximumRequestData + 1, 'x')), std::length_error);
  EXPECT_THROW(Frame::encodeReply(std::string(Frame::maximumLength + 1, 'x')), std::length_error);
}

struct MalformedCase {
  const char* name;
  std::string bytes;
  Error error;
};

// Built from a list of values because a string made from a plain literal would stop at the first
// zero byte.
std::string bytes(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

// Each case holds only the first bytes of the bad frame: the error must show without the body.
TEST(RequestFrameReaderTest, MalformedFramesFailAsSoonAsTheyShow) {
  // The bytes {0, 1, 0, 1} announce a length of 65537. In {0, 0, 0x10, 0, 4} the length is 4096,
  // so 4095 data bytes would follow method 4, which takes none: five bytes are enough to refuse
  // it.
  const MalformedCase cases[] = {
      {"zero length", bytes({0, 0, 0, 0}), Error::emptyFrame},
      {"one over the limit", bytes({0, 1, 0, 1}), Error::frameTooLarge},
      {"huge length", bytes({0xFF, 0xFF, 0xFF, 0xFF}), Error::frameTooLarge},
      {"method after the table", bytes({0, 0, 0, 1, 5}), Error::unknownMethod},
      {"method 255", bytes({0, 0, 0, 1, 255}), Error::unknownMethod},
      {"data on status", bytes({0, 0, 0, 2, 0}), Error::unexpectedData},
      {"data on restore", bytes({0, 0, 0x10, 0, 4}), Error::unexpectedData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFrameReader reader(ipctest::fiveMethods());
    // A good request first: it is still delivered, the bad frame after it is not.
    reader.append(Frame::encodeRequest(3, ""));
    // The bad bytes are already buffered when the good request is taken, so the error must not
    // overtake it.
    reader.append(c.bytes);
    EXPECT_EQ(reader.next(), (Request{3, ""}));
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.error(), c.error);
    // Failed for good: later well-formed frames are ignored.
    reader.append(Frame::encodeRequest(0, ""));
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.error(), c.error);
  }
}

TEST(RequestFrameReaderTest, LargestFrameIsAccepted) {
  RequestFrameReader reader(ipctest::fiveMethods());
  reader.append(Frame::encodeRequest(2, std::string(Frame::maximumRequestData, '\0')));
  const auto request = reader.next();
  ASSERT_TRUE(request);
  // The length counts the method byte, which leaves one less for data.
  EXPECT_EQ(request->data.size(), Frame::maximumLength - 1);
}

// A method number is one byte, so a table can have at most 256 entries, numbered 0 to 255; an
// entry 257 could not be addressed.
TEST(MethodTableTest, RejectsEmptyAndOversizedTables) {
  EXPECT_THROW(platform::ipc::MethodTable({}), std::invalid_argument);
  EXPECT_THROW(platform::ipc::MethodTable(std::vector<bool>(257, false)), std::invalid_argument);
  const platform::ipc::MethodTable table(std::vector<bool>(256, true));
  EXPECT_TRUE(table.contains(255));
}

}  // namespace
