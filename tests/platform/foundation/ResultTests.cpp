#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/foundation/Result.h"

using namespace oxmere;

using platform::foundation::Failure;
using platform::foundation::Result;

// Value and error of the same type must still land on their own sides.
TEST(ResultTest, KeepsValueAndErrorApartWhenTheirTypesMatch) {
  const Result<int, int> value = 7;
  const Result<int, int> failed = Failure{7};
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), 7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), 7);
  EXPECT_EQ(failed.valueOr(3), 3);
  EXPECT_EQ(value.valueOr(3), 7);
}

TEST(ResultTest, AskingForTheMissingSideThrowsInsteadOfReadingGarbage) {
  const Result<std::string, int> value = std::string("fan");
  const Result<std::string, int> failed = Failure{2};
  EXPECT_THROW((void)value.error(), std::logic_error);
  EXPECT_THROW((void)failed.value(), std::logic_error);
  EXPECT_THROW((void)*failed, std::logic_error);

  const Result<void, int> done;
  const Result<void, int> refused = Failure{4};
  EXPECT_TRUE(done.ok());
  EXPECT_THROW((void)done.error(), std::logic_error);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), 4);
}

TEST(ResultTest, MovesOutValuesThatCannotBeCopied) {
  Result<std::unique_ptr<int>, std::string> result = std::make_unique<int>(5);
  const std::unique_ptr<int> taken = std::move(result).value();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 5);
}
