/*
 * Checks on real files how the helper's lock file and marker file decide who may control the fans.
 * The fixture gives each test a scratch directory, and the tests plant files there with a chosen
 * mode and owner, then look at what an ownership object accepts, refuses, creates or leaves alone.
 * The lock comes first: a marker cannot be created until it is held. Exclusion is tried from a
 * forked child, since a second acquire in the holding process simply succeeds. Everything needs
 * root, because files are given to other users.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "helper/service/FanControlOwnership.h"
#include "tests/support/Files.h"

using namespace oxmere::helper;

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUser = 1;  // "daemon" on Debian

class OwnershipTest : public ::testing::Test {
 protected:
  // Without root the skip returns before the scratch directory is made, and the test body does not
  // run, so no test sees an empty `dir`.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the trust rules need root-owned files";
    scratch.emplace("ownership");
    dir = scratch->path();
  }

  std::string lockPath() const { return (dir / "fan.lock").string(); }
  std::string markerPath() const { return (dir / "fan.active").string(); }
  // Each call gives a separate object on the same two paths, with the default trusted owner, root.
  FanControlOwnership make() const { return FanControlOwnership(lockPath(), markerPath()); }

  // A file that cannot be opened reads as an empty string, so a missing marker fails a comparison
  // instead of throwing.
  static std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The mode is set by chmod, not at creation, so the umask cannot alter it. A failed assertion
  // here leaves only this helper; the calling test goes on.
  void writeFile(const std::string& path, mode_t mode, uid_t owner = 0) const {
    std::ofstream(path) << "x";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
  }

  std::optional<testsupport::TemporaryDirectory> scratch;
  fs::path dir;
};

// Runs `acquire` in a child process and reports what it returned.
bool acquireInOtherProcess(const std::string& lock, const std::string& marker) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The child leaves through _exit, which skips the test framework's exit handlers and does not
    // flush copied output buffers a second time. Status 0 means the lock was taken.
    FanControlOwnership other(lock, marker);
    ::_exit(other.acquire() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that died from a signal counts as not having acquired.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(OwnershipTest, AcquireIsIdempotentAndExclusiveAcrossProcesses) {
  auto ownership = make();
  EXPECT_TRUE(ownership.acquire());
  EXPECT_TRUE(ownership.acquire());
  EXPECT_TRUE(ownership.isHeld());
  EXPECT_FALSE(acquireInOtherProcess(lockPath(), markerPath()));

  // One release undoes both acquires: holding is a state, not a count.
  ownership.release();
  EXPECT_FALSE(ownership.isHeld());
  EXPECT_TRUE(acquireInOtherProcess(lockPath(), markerPath()));
  EXPECT_TRUE(fs::exists(lockPath())) << "the lock file is never deleted";
}

// No release call here; leaving the inner scope has to free the lock.
TEST_F(OwnershipTest, LockIsReleasedWhenTheObjectGoesAway) {
  {
    auto ownership = make();
    ASSERT_TRUE(ownership.acquire());
  }
  EXPECT_TRUE(acquireInOtherProcess(lockPath(), markerPath()));
}

TEST_F(OwnershipTest, UntrustedLockFilesAreRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  // Each row departs from a private root-owned file in one respect: 0644 adds read bits, 0620 a
  // group write bit, and the middle row changes just the owner.
  for (const Case& c : {Case{"group and others may read", 0644, 0}, Case{"foreign owner", 0600, kOtherUser},
                        Case{"group may write", 0620, 0}}) {
    // Starting without a file keeps the previous row's owner and mode out of this one.
    fs::remove(lockPath());
    writeFile(lockPath(), c.mode, c.owner);
    auto ownership = make();
    EXPECT_FALSE(ownership.acquire()) << c.name;
  }
  fs::remove(lockPath());
  fs::create_directory(lockPath());
  EXPECT_FALSE(make().acquire()) << "directory";
}

TEST_F(OwnershipTest, CreatedMarkerHoldsVersionLineWithPrivateMode) {
  auto ownership = make();
  ASSERT_TRUE(ownership.acquire());
  ASSERT_TRUE(ownership.createMarker());
  EXPECT_TRUE(ownership.markerExists());
  EXPECT_EQ(content(markerPath()), "v1\n");
  struct stat status {};
  ASSERT_EQ(::stat(markerPath().c_str(), &status), 0);
  // The mask 07777 covers the set-user, set-group and sticky bits as well, so equality with 0600
  // also shows that none of them is set.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, 0u);

  EXPECT_FALSE(ownership.createMarker()) << "a second marker is refused";
  EXPECT_TRUE(ownership.removeMarker());
  EXPECT_FALSE(fs::exists(markerPath()));
  EXPECT_TRUE(ownership.removeMarker()) << "nothing to remove is fine";
}

TEST_F(OwnershipTest, MarkerNeedsTheLock) {
  auto ownership = make();
  EXPECT_FALSE(ownership.createMarker());
  EXPECT_FALSE(fs::exists(markerPath()));
}

TEST_F(OwnershipTest, OddThingsAtTheMarkerPathAreNoMarkerAndBlockCreation) {
  auto ownership = make();
  ASSERT_TRUE(ownership.acquire());

  // A symbolic link to a perfectly trusted file.
  const std::string target = (dir / "target").string();
  // Root-owned with mode 0600, so the target itself gives no ground for refusal; the way the
  // marker path leads to it must be the reason.
  writeFile(target, 0600);
  fs::create_symlink(target, markerPath());
  EXPECT_FALSE(ownership.markerExists()) << "symlink";
  EXPECT_FALSE(ownership.createMarker()) << "symlink";
  EXPECT_TRUE(ownership.removeMarker());
  EXPECT_TRUE(fs::is_symlink(markerPath())) << "an untrusted path is left alone";
  fs::remove(markerPath());

  // A hard link: two names for one file.
  fs::create_hard_link(target, markerPath());
  // A hard link shares owner and mode with the target, so the link count of two is what gives it
  // away.
  EXPECT_FALSE(ownership.markerExists()) << "hard link";
  EXPECT_FALSE(ownership.createMarker()) << "hard link";
  fs::remove(markerPath());

  fs::create_directory(markerPath());
  EXPECT_FALSE(ownership.markerExists()) << "directory";
  EXPECT_FALSE(ownership.createMarker()) << "directory";
  fs::remove(markerPath());

  // Differs from an acceptable marker in its read bits alone.
  writeFile(markerPath(), 0644);
  EXPECT_FALSE(ownership.markerExists()) << "readable by others";
  fs::remove(markerPath());
}

TEST_F(OwnershipTest, ForeignMarkerIsIgnoredAndKept) {
  writeFile(markerPath(), 0600, kOtherUser);
  auto ownership = make();
  ASSERT_TRUE(ownership.acquire());
  EXPECT_FALSE(ownership.markerExists());
  // True means that no marker which counts is left, not that the path is empty: the foreign file
  // stays, and it still blocks creation below.
  EXPECT_TRUE(ownership.removeMarker());
  EXPECT_TRUE(fs::exists(markerPath()));
  EXPECT_FALSE(ownership.createMarker());
}

// Another trusted owner (as a test running without root passes) trusts that owner's
// files and no longer root's.
TEST_F(OwnershipTest, TrustedOwnerDecidesWhoseFilesCount) {
  writeFile(lockPath(), 0600, kOtherUser);
  writeFile(markerPath(), 0600, 0);
  FanControlOwnership other(lockPath(), markerPath(), kOtherUser);
  EXPECT_TRUE(other.acquire());
  EXPECT_FALSE(other.markerExists());
  // Only the file changes, not the object, so the next answer shows that ownership is looked up at
  // each call and not remembered.
  ASSERT_EQ(::chown(markerPath().c_str(), kOtherUser, 0), 0);
  EXPECT_TRUE(other.markerExists());
  // Released first, so that the refusal below comes from the file's owner and not from a lock
  // still held.
  other.release();
  EXPECT_FALSE(make().acquire()) << "root's ownership must not take a lock file it does not own";
}

}  // namespace
