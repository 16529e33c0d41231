/*
 * Logs through Logger and reads the entries back from MemorySink instances, which receive messages
 * while the caller holds the pointer returned by install(). The cases cover what an entry
 * contains, how a sink is released, logging from several threads and text that looks like a format
 * string. The system log switch belongs to Logger as a whole, so the fixture turns it off before
 * each test and on again afterwards.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/log/Logger.h"
#include "tests/support/MemorySink.h"

using namespace oxmere;

using namespace std::chrono_literals;

using namespace platform::log;

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { Logger::setSystemLogEnabled(false); }
  void TearDown() override { Logger::setSystemLogEnabled(true); }
};

}  // namespace

TEST_F(LoggerTest, SinksReceiveSubsystemCategoryLevelAndMessage) {
  auto sink = MemorySink::install();
  Logger helper("com.oxmere.test.fan-control", "FanControl");
  Logger other("com.oxmere.test.other", "General");
  helper.notice("Cooling session started");
  helper.error("The helper must run as root");
  other.fault("something else");
  helper.info("i");
  helper.debug("d");

  EXPECT_EQ(sink->entries().front(), (Entry{"com.oxmere.test.fan-control", "FanControl", Level::defaultLevel,
                                            "Cooling session started"}));
  EXPECT_TRUE(sink->contains(Level::error, "The helper must run as root"));
  // The same text at another level must not match, or the check above would prove nothing about
  // levels.
  EXPECT_FALSE(sink->contains(Level::defaultLevel, "The helper must run as root")) << "level ignored";
  // Four of the five messages came from helper; the fault came from other.
  EXPECT_EQ(sink->entries("com.oxmere.test.fan-control").size(), 4u);
  std::vector<Level> levels;
  for (const auto& entry : sink->entries()) levels.push_back(entry.level);
  EXPECT_EQ(levels,
            (std::vector<Level>{Level::defaultLevel, Level::error, Level::fault, Level::info, Level::debug}));
  sink->clear();
  EXPECT_TRUE(sink->entries().empty());
}

TEST_F(LoggerTest, ReleasedSinkStopsReceivingAndEachInstalledSinkSeesEverything) {
  Logger logger("com.oxmere.test", "Sinks");
  auto kept = MemorySink::install();
  // A weak pointer watches the sink without keeping it alive, so expired() shows whether anything
  // else still does.
  std::weak_ptr<MemorySink> released;
  {
    auto temporary = MemorySink::install();
    released = temporary;
    logger.notice("both");
    EXPECT_EQ(temporary->count("both"), 1u);
  }
  EXPECT_TRUE(released.expired()) << "the registry kept the released sink";
  logger.notice("kept only");
  EXPECT_EQ(kept->count("both"), 1u);
  EXPECT_EQ(kept->count("kept only"), 1u);
}

TEST_F(LoggerTest, ConcurrentLoggingLosesNothingAndWaitForSeesLateMessages) {
  auto sink = MemorySink::install();
  Logger logger("com.oxmere.test", "Threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) logger.notice("tick");
    });
  }
  std::thread late([&] { logger.error("late"); });
  // The message may arrive before or during the wait; both must succeed.
  EXPECT_TRUE(sink->waitFor([](const Entry& e) { return e.message == "late"; }, 10s));
  // Joining first makes the count exact: 4 threads with 250 messages each give 1000.
  for (auto& thread : threads) thread.join();
  late.join();
  EXPECT_EQ(sink->count("tick"), 1000u);
  EXPECT_FALSE(sink->waitFor([](const Entry& e) { return e.message == "never"; }, 0.01s));
}

TEST_F(LoggerTest, SystemLogAcceptsAnyTextWithoutTreatingItAsAFormat) {
  // Undoes the fixture's SetUp, because this test needs messages to go to the system log as well
  // as to the sink.
  Logger::setSystemLogEnabled(true);
  auto sink = MemorySink::install();
  Logger logger("com.oxmere.test", "Syslog");
  logger.error("%s%s%n and\na second line");  // must neither crash nor be formatted
  EXPECT_TRUE(sink->contains(Level::error, "%s%s%n and\na second line"));
  EXPECT_EQ(toString(Level::defaultLevel), "default");
}
