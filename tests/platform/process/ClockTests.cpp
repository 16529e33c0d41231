// The system clock outlives every thread that may still ask it the time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/process/Clock.h"

using namespace oxmere;

namespace {

// A worker still reading the clock while the process exits: static destructors run
// then, and a destroyed clock would be called through a dead object (under the thread
// sanitizer a report, and its exit status, fail this test).
TEST(SystemClockTest, ThreadsMayUseItWhileTheProcessExits) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<bool> running{false};
    std::thread([&running] {
      auto& clock = platform::process::Clock::system();
      for (;;) {
        if (clock.uptime().count() < 0) std::abort();
        running.store(true);
      }
    }).detach();
    while (!running.load()) {
    }
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

}  // namespace
