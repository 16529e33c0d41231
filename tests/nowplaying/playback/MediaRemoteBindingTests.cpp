#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nowplaying/playback/MediaRemoteBinding.h"

namespace {

constexpr const char* kPathVariable = "OXMERE_MEDIAREMOTE_PATH";

// Every test in this program sees the fake framework, whichever runs first and
// opens the shared handle.
class FakeFramework : public testing::Environment {
 public:
  void SetUp() override { ::setenv(kPathVariable, FAKE_MEDIAREMOTE_PATH, 1); }
};
testing::Environment* const fakeFramework = testing::AddGlobalTestEnvironment(new FakeFramework);

// Sets or clears the variable for one test and puts the fake back afterwards.
class PathOverride {
 public:
  explicit PathOverride(const char* value) {
    if (value) {
      ::setenv(kPathVariable, value, 1);
    } else {
      ::unsetenv(kPathVariable);
    }
  }
  ~PathOverride() { ::setenv(kPathVariable, FAKE_MEDIAREMOTE_PATH, 1); }
};

TEST(MediaRemoteBindingTest, FrameworkPathIsNextToTheBinaryUnlessOverridden) {
  {
    PathOverride unset(nullptr);
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(MediaRemoteBinding::frameworkPath(),
              (self.parent_path() / "MediaRemote.framework/MediaRemote").string());
  }
  {
    PathOverride empty("");
    EXPECT_NE(MediaRemoteBinding::frameworkPath(), "");
  }
  EXPECT_EQ(MediaRemoteBinding::frameworkPath(), FAKE_MEDIAREMOTE_PATH);
}

TEST(MediaRemoteBindingTest, MissingFrameworkOpensToNothing) {
  PathOverride missing("/nonexistent/MediaRemote.framework/MediaRemote");
  EXPECT_EQ(MediaRemoteBinding::open(), nullptr);
}

TEST(MediaRemoteBindingTest, SharedHandleIsOpenedOnceAndReopenable) {
  std::vector<std::thread> threads;
  std::vector<void*> handles(8);
  for (size_t i = 0; i < handles.size(); ++i) {
    threads.emplace_back([&handles, i] { handles[i] = MediaRemoteBinding::handle(); });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(handles[0], nullptr);
  EXPECT_EQ(std::set<void*>(handles.begin(), handles.end()).size(), 1u);

  void* again = MediaRemoteBinding::open();  // another module's own reference
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(MediaRemoteBinding::function<int(int)>(again, "FakeAnswer"));
  ::dlclose(again);
}

TEST(MediaRemoteBindingTest, FunctionsAreTypedOrNothing) {
  void* framework = MediaRemoteBinding::handle();
  const auto answer = MediaRemoteBinding::function<int(int)>(framework, "FakeAnswer");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)(2), 42);
  using AnswerPointer = int (*)(int);
  const auto samePointer = MediaRemoteBinding::function<AnswerPointer>(framework, "FakeAnswer");
  ASSERT_TRUE(samePointer);
  EXPECT_EQ(*samePointer, *answer);
  EXPECT_FALSE(MediaRemoteBinding::function<int(int)>(framework, "MissingFunction"));
  EXPECT_FALSE(MediaRemoteBinding::function<int(int)>(nullptr, "FakeAnswer"));
}

TEST(MediaRemoteBindingTest, StringConstants) {
  EXPECT_EQ(MediaRemoteBinding::stringConstant("kFakePresentConstant"), "present constant");
  EXPECT_EQ(MediaRemoteBinding::stringConstant("kFakeNullConstant"), std::nullopt);
  EXPECT_EQ(MediaRemoteBinding::stringConstant("kMissingConstant"), std::nullopt);
}

}  // namespace
