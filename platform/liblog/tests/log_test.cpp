/*
 * Checks the line format, priority letters, line splitting and error events by capturing records
 * in memory instead of standard error. Each test creates its LogCapture before logging, and the
 * capture restores standard error when it goes out of scope. The expected counts rely on
 * KORVANE_LOG_LEVEL not raising the minimum above verbose.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "log/log.h"
#include "log/log_test.h"

using korvane::logtest::LogCapture;

TEST(LogTest, OneLineInTheDocumentedFormat) {
  LogCapture capture;
  __korvane_log_print(KORVANE_LOG_WARN, "mytag", "value %d of %s", 7, "x");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].prio, KORVANE_LOG_WARN);
  EXPECT_EQ(records[0].tag, "mytag");
  EXPECT_EQ(records[0].message, "value 7 of x");
  // The process and thread ids are padded to five columns, so one or more spaces may precede them.
  std::regex line(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d +(\d+) +(\d+) W mytag: value 7 of x)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(records[0].line, m, line)) << records[0].line;
  EXPECT_EQ(std::stoi(m[1]), getpid());
}

TEST(LogTest, PriorityLettersAndLineSplitting) {
  LogCapture capture;
  const struct { int prio; char letter; } cases[] = {
      {KORVANE_LOG_VERBOSE, 'V'}, {KORVANE_LOG_DEBUG, 'D'}, {KORVANE_LOG_INFO, 'I'},
      {KORVANE_LOG_WARN, 'W'},    {KORVANE_LOG_ERROR, 'E'},
  };
  for (const auto& c : cases) __korvane_log_write(c.prio, "t", "m");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 5u);
  for (size_t i = 0; i < records.size(); ++i) {
    // The space before the letter ties the match to the priority column of the header.
    EXPECT_NE(records[i].line.find(std::string(" ") + cases[i].letter + " t: m"), std::string::npos);
  }
  // Drops the five records above, so the next check sees the two new lines alone.
  capture.clear();
  // A trailing line feed is dropped; inner ones split the record.
  __korvane_log_buf_write(KORVANE_LOG_ID_SYSTEM, KORVANE_LOG_ERROR, "t", "first\nsecond\n");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(capture.records()[0].buffer, KORVANE_LOG_ID_SYSTEM);
  // 99 lies outside the known buffer ids, so the call is refused with a negative errno.
  EXPECT_LT(__korvane_log_buf_write(99, KORVANE_LOG_ERROR, "t", "x"), 0);
}

TEST(LogTest, ErrorEventsAreCaptured) {
  LogCapture capture;
  EXPECT_EQ(__korvane_log_error_write(0x534e4554, "31677614", -1, nullptr, 0), 0);
  auto events = capture.error_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, 0x534e4554);
  EXPECT_EQ(events[0].sub_tag, "31677614");
  EXPECT_EQ(events[0].uid, -1);
  // Null data reaches the sink with length 0 and is captured as an empty string.
  EXPECT_TRUE(events[0].data.empty());
}
