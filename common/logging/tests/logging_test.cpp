#include <gtest/gtest.h>

#include "korvane-logging/logging.h"
#include "log/log.h"
#include "log/log_test.h"

using korvane::logging::Level;
using korvane::logtest::LogCapture;

// One process, one install: the first install wins for the whole run.
TEST(LoggingFacadeTest, TaggedBackendPrefixesTargetAndFiltersByMaxLevel) {
  LogCapture capture;
  KLOG_ERROR("early", "dropped before install");
  EXPECT_TRUE(capture.records().empty());

  ASSERT_TRUE(korvane::logging::InitPlatformLogger("hapticflow_jni", Level::Info));
  EXPECT_FALSE(korvane::logging::InitPlatformLogger(std::nullopt, Level::Trace));
  EXPECT_EQ(korvane::logging::MaxLevel(), Level::Info);

  KLOG_ERROR("hapticflow_jni::jni", "bad ring size {}", 12);
  KLOG_INFO("hapticflow_jni::jni", "info");
  int evaluated = 0;
  KLOG_DEBUG("hapticflow_jni::jni", "debug {}", ++evaluated);
  EXPECT_EQ(evaluated, 0) << "a filtered record must not format its arguments";

  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].tag, "hapticflow_jni");
  EXPECT_EQ(records[0].prio, KORVANE_LOG_ERROR);
  EXPECT_EQ(records[0].message, "hapticflow_jni::jni: bad ring size 12");
  EXPECT_EQ(records[1].prio, KORVANE_LOG_INFO);
}

// Without a tag the target is the tag and the message is written as it is.
TEST(LoggingFacadeDeathTest, UntaggedBackendUsesTargetAsTag) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing installed yet
  EXPECT_EXIT(
      {
        LogCapture capture;
        korvane::logging::InitPlatformLogger(std::nullopt, Level::Info);
        KLOG_WARN("aotseed", "Skipping {}", "x");
        auto r = capture.records();
        bool ok = r.size() == 1 && r[0].tag == "aotseed" && r[0].message == "Skipping x" &&
                  r[0].prio == KORVANE_LOG_WARN;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
