/*
 * Checks how MediaRemoteBinding finds the media framework, opens it and looks up functions and
 * string constants by name. The path test steers frameworkPath through an environment variable
 * that a scoped helper sets and puts back, while the other tests hand a path straight to open.
 * Lookups run against a small library that exports a function, a filled constant and a null
 * constant, so that hits and misses are both covered.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "nowplaying/playback/MediaRemoteBinding.h"

using namespace oxmere::nowplaying;

namespace {

constexpr const char* kPathVariable = "OXMERE_MEDIAREMOTE_PATH";

// Sets or clears the variable for one test and puts the fake back afterwards.
class PathOverride {
 public:
  // Null removes the variable, while an empty string leaves it defined but empty; the path test
  // needs both cases.
  explicit PathOverride(const char* value) {
    if (value) {
      ::setenv(kPathVariable, value, 1);
    } else {
      ::unsetenv(kPathVariable);
    }
  }
  // Puts back the fixed fake path, not the value found at construction, so overrides have to
  // follow one another and not nest.
  ~PathOverride() { ::setenv(kPathVariable, FAKE_MEDIAREMOTE_PATH, 1); }
};

TEST(MediaRemoteBindingTest, FrameworkPathIsNextToTheBinaryUnlessOverridden) {
  {
    PathOverride unset(nullptr);
    // On Linux this link names the running executable, so the expected path does not depend on the
    // working directory.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(MediaRemoteBinding::frameworkPath(),
              (self.parent_path() / "MediaRemote.framework/MediaRemote").string());
  }
  {
    PathOverride empty("");
    EXPECT_NE(MediaRemoteBinding::frameworkPath(), "");
  }
  PathOverride fake(FAKE_MEDIAREMOTE_PATH);
  EXPECT_EQ(MediaRemoteBinding::frameworkPath(), FAKE_MEDIAREMOTE_PATH);
}

TEST(MediaRemoteBindingTest, MissingFrameworkBindsNothing) {
  const auto missing = MediaRemoteBinding::open("/nonexistent/MediaRemote.framework/MediaRemote");
  EXPECT_EQ(missing.handle(), nullptr);
  // A binding without a handle answers lookups with empty results, so callers can ask first and
  // test the answer.
  EXPECT_FALSE(missing.function(mr::getNowPlayingInfo));
  EXPECT_EQ(missing.stringConstant("kFakePresentConstant"), std::nullopt);
  EXPECT_EQ(MediaRemoteBinding().handle(), nullptr);
}

TEST(MediaRemoteBindingTest, EachOpenIsAReferenceToTheSameLibrary) {
  const auto first = MediaRemoteBinding::open(FAKE_MEDIAREMOTE_PATH);
  const auto again = MediaRemoteBinding::open(FAKE_MEDIAREMOTE_PATH);  // another module's own reference
  ASSERT_NE(first.handle(), nullptr);
  EXPECT_EQ(again.handle(), first.handle());
  const auto copy = first;
  EXPECT_EQ(copy.handle(), first.handle());
}

TEST(MediaRemoteBindingTest, FunctionsAreTypedOrNothing) {
  // The binding is a temporary that ends with this statement, so the lookups below work from the
  // raw handle alone and rely on the library staying loaded.
  void* framework = MediaRemoteBinding::open(FAKE_MEDIAREMOTE_PATH).handle();
  const auto answer = MediaRemoteBinding::function<int(int)>(framework, "FakeAnswer");
  ASSERT_TRUE(answer);
  // FakeAnswer returns 40 plus its argument, so 42 shows that the argument reached the function
  // through the typed pointer.
  EXPECT_EQ((*answer)(2), 42);
  using AnswerPointer = int (*)(int);
  // The type may be given as a function type or as a pointer to one; both yield the same address.
  const auto samePointer = MediaRemoteBinding::function<AnswerPointer>(framework, "FakeAnswer");
  ASSERT_TRUE(samePointer);
  EXPECT_EQ(*samePointer, *answer);
  EXPECT_FALSE(MediaRemoteBinding::function<int(int)>(framework, "MissingFunction"));
  EXPECT_FALSE(MediaRemoteBinding::function<int(int)>(nullptr, "FakeAnswer"));
}

TEST(MediaRemoteBindingTest, StringConstants) {
  const auto framework = MediaRemoteBinding::open(FAKE_MEDIAREMOTE_PATH);
  EXPECT_EQ(framework.stringConstant("kFakePresentConstant"), "present constant");
  // A symbol that exists but holds null gives the same result as a missing one, so callers have a
  // single empty case to handle.
  EXPECT_EQ(framework.stringConstant("kFakeNullConstant"), std::nullopt);
  EXPECT_EQ(framework.stringConstant("kMissingConstant"), std::nullopt);
}

}  // namespace
