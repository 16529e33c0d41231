#include <gtest/gtest.h>

#include <string>

#include "platform/imageio/Thumbnail.h"
#include "tests/platform/imageio/TestPictures.h"

using namespace oxmere;

namespace {

using platform::imageio::jpegThumbnail;
using platform::imageio::maximumSourceBytes;
using platform::imageio::maximumThumbnailBytes;

struct SizeCase {
  std::string name;
  imageio_test::Bytes picture;
  int width;
  int height;
};

// Checks the output contract and returns the decoded size.
imageio_test::Decoded expectCover(const std::optional<imageio_test::Bytes>& cover) {
  EXPECT_TRUE(cover.has_value());
  if (!cover) return {};
  EXPECT_LE(cover->size(), maximumThumbnailBytes);
  auto decoded = imageio_test::decode(*cover);
  EXPECT_TRUE(decoded.has_value());
  if (!decoded) return {};
  EXPECT_TRUE(decoded->isJpeg);
  EXPECT_LE(std::max(decoded->width, decoded->height), 96);
  return *decoded;
}

TEST(JpegThumbnail, ShrinksToLongerSideKeepingAspectAndNeverEnlarges) {
  const SizeCase cases[] = {
      {"wide jpeg", imageio_test::jpeg(640, 320), 96, 48},
      {"tall png", imageio_test::png(300, 600), 48, 96},
      {"small jpeg", imageio_test::jpeg(40, 30), 40, 30},
      {"exact 96", imageio_test::png(96, 96), 96, 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = expectCover(jpegThumbnail(c.picture));
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
  }
}

TEST(JpegThumbnail, AppliesExifOrientation) {
  // Orientation 6 means the stored 200x100 pixels are shown rotated by 90 degrees.
  auto d = expectCover(jpegThumbnail(imageio_test::jpeg(200, 100, 6)));
  EXPECT_EQ(d.width, 48);
  EXPECT_EQ(d.height, 96);
}

TEST(JpegThumbnail, SourceSizeLimitIsInclusive) {
  auto atLimit = imageio_test::padded(imageio_test::jpeg(1200, 900), maximumSourceBytes);
  ASSERT_EQ(atLimit.size(), 12582912u);
  auto d = expectCover(jpegThumbnail(atLimit));
  EXPECT_EQ(d.width, 96);
  EXPECT_EQ(d.height, 72);

  atLimit.push_back(0);
  EXPECT_FALSE(jpegThumbnail(atLimit).has_value());
}

TEST(JpegThumbnail, LargeUncompressedPictureIsDecoded) {
  auto big = imageio_test::png(2000, 1500);  // about 9 MB of PNG
  ASSERT_GT(big.size(), 8u * 1024 * 1024);
  ASSERT_LE(big.size(), maximumSourceBytes);
  auto d = expectCover(jpegThumbnail(big));
  EXPECT_EQ(d.width, 96);
  EXPECT_EQ(d.height, 72);
}

TEST(JpegThumbnail, RefusesEmptyGarbageAndTruncatedInput) {
  auto truncated = imageio_test::jpeg(300, 300);
  truncated.resize(truncated.size() / 3);
  const std::pair<std::string, imageio_test::Bytes> cases[] = {
      {"empty", {}},
      {"garbage", imageio_test::Bytes(4096, 0x5a)},
      {"jpeg magic only", {0xff, 0xd8, 0xff, 0xe0, 0, 0x10}},
      {"truncated jpeg", truncated},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(jpegThumbnail(bytes).has_value());
  }
}

// A few megabytes can declare billions of pixels; the header alone decides.
TEST(JpegThumbnail, PixelLimitIsReadFromTheHeaderAndInclusive) {
  EXPECT_FALSE(jpegThumbnail(imageio_test::pngDeclaring(40000, 40000)));
  EXPECT_FALSE(jpegThumbnail(imageio_test::pngDeclaring(0x7FFFFFFF, 0x7FFFFFFF)));
  static_assert(platform::imageio::maximumSourcePixels == 8000 * 5000);
  EXPECT_FALSE(jpegThumbnail(imageio_test::flatPng(8000, 5001)));
  const auto atLimit = expectCover(jpegThumbnail(imageio_test::flatPng(8000, 5000)));
  EXPECT_EQ(atLimit.width, 96);
  EXPECT_EQ(atLimit.height, 60);
}

// A cover that went stale stops being decoded and is never handed out.
TEST(JpegThumbnail, CancelledCoverGivesNothing) {
  for (const auto& picture : {imageio_test::jpeg(1200, 900), imageio_test::png(600, 400)}) {
    int asks = 0;
    const auto never = [&] { return ++asks, false; };
    const auto whole = expectCover(jpegThumbnail(picture, never));
    EXPECT_EQ(std::max(whole.width, whole.height), 96);
    const int total = asks;
    EXPECT_GT(total, 4) << "asked while decoding, not only before and after";

    const struct {
      const char* name;
      int answerTrueFrom;
    } table[] = {{"before decoding", 1}, {"while decoding", total / 2}, {"once the cover is made", total}};
    for (const auto& row : table) {
      asks = 0;
      const auto cancelled = [&] { return ++asks >= row.answerTrueFrom; };
      EXPECT_FALSE(jpegThumbnail(picture, cancelled)) << row.name;
      if (row.answerTrueFrom == 1) {
        EXPECT_EQ(asks, 1) << "nothing decoded once cancelled";
      }
    }
  }
}

}  // namespace
