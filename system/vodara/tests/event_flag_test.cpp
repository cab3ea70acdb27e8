/*
 * Exercises the event flag's wake and wait on a real word, with the futex call replaced by one
 * that counts calls and can fail on demand. The fixture installs that replacement before it
 * creates the flag and puts the previous function back after each test. Tests then compare the
 * return value, the reported state, the bits left in the word and the number of calls made.
 */
#include "fmq/EventFlag.h"

#include <errno.h>
#include <linux/futex.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fmq/futex_test.h"
#include "log/log.h"
#include "log/log_test.h"

namespace korvane::hardware {
namespace {

std::atomic<int> g_wakes{0};
std::atomic<int> g_waits{0};
std::atomic<int> g_failWith{0};

long CountingFutex(uint32_t* word, int op, uint32_t value, const timespec* timeout,
                   uint32_t bitset) {
  (op == FUTEX_WAKE_BITSET ? g_wakes : g_waits).fetch_add(1);
  // The call was counted already, so a failing one shows up in the totals; errno is set as the
  // real call would set it.
  if (int error = g_failWith.load(); error != 0) {
    errno = error;
    return -1;
  }
  return testing::RealFutex(word, op, value, timeout, bitset);
}

// An event flag over a word of its own, with every futex call counted.
class EventFlagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are globals shared by the tests, so a failure code left by one would otherwise break
    // the next.
    g_wakes = g_waits = g_failWith = 0;
    previous_ = testing::SetFutexForTest(&CountingFutex);
    ASSERT_EQ(EventFlag::createEventFlag(&word_, &flag_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(EventFlag::deleteEventFlag(&flag_), 0);
    EXPECT_EQ(flag_, nullptr);
    testing::SetFutexForTest(previous_);
  }

  std::atomic<uint32_t> word_{0};
  EventFlag* flag_ = nullptr;
  testing::FutexFn previous_ = nullptr;
};

TEST_F(EventFlagTest, WakeOfBitsAlreadySetMakesNoSystemCall) {
  EXPECT_EQ(flag_->wake(0x2), 0);
  EXPECT_EQ(g_wakes, 1);
  EXPECT_EQ(flag_->wake(0x2), 0);  // nothing new
  EXPECT_EQ(flag_->wake(0), 0);
  EXPECT_EQ(g_wakes, 1);
  EXPECT_EQ(flag_->wake(0x3), 0);  // 0x1 is new
  EXPECT_EQ(g_wakes, 2);
  EXPECT_EQ(word_.load(), 0x3u);
}

TEST_F(EventFlagTest, WaitForBitsAlreadySetReturnsAtOnceAndClearsThem) {
  // Waiting for 0x6 on a word of 0x7 takes 0x6 and leaves 0x1.
  word_ = 0x7;
  uint32_t state = 0;
  EXPECT_EQ(flag_->wait(0x6, &state, 0, true), 0);
  EXPECT_EQ(state, 0x6u);
  EXPECT_EQ(word_.load(), 0x1u);
  EXPECT_EQ(g_waits, 0);
}

TEST_F(EventFlagTest, WaitTimesOutAfterItsDeadline) {
  for (bool retry : {false, true}) {
    uint32_t state = 0xff;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(flag_->wait(0x1, &state, 20'000'000, retry), -ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(state, 0u);
  }
}

TEST_F(EventFlagTest, RetryingWaitEndsAtItsDeadlineEvenWhileTheWordKeepsMoving) {
  // The fake fails without sleeping, so only the wait's own look at the clock can end the loop.
  g_failWith = EAGAIN;  // every sleep finds the word changed
  uint32_t state = 0xff;
  EXPECT_EQ(flag_->wait(0x1, &state, 20'000'000, true), -ETIMEDOUT);
  EXPECT_EQ(state, 0u);
  const timespec soon = EventFlag::deadlineAfter(20'000'000);
  state = 0xff;
  EXPECT_EQ(flag_->waitUntil(0x1, &state, &soon, true), -ETIMEDOUT);
  EXPECT_EQ(state, 0u);
  EXPECT_TRUE(EventFlag::hasPassed(soon));

  g_failWith = 0;
  // One nanosecond before now, so it has passed by the time it is used.
  const timespec past = EventFlag::deadlineAfter(-1);
  EXPECT_EQ(flag_->waitUntil(0x1, &state, &past, true), -ETIMEDOUT);
  word_ = 0x1;  // bits already set win over a deadline gone by
  EXPECT_EQ(flag_->waitUntil(0x1, &state, &past, true), 0);
  EXPECT_EQ(state, 0x1u);
  EXPECT_EQ(flag_->waitUntil(0, &state, &past, true), -EINVAL);
}

TEST_F(EventFlagTest, InvalidArguments) {
  uint32_t state;
  EXPECT_EQ(flag_->wait(0, &state), -EINVAL);
  EXPECT_EQ(flag_->wait(0x1, nullptr), -EINVAL);
  // Starts non-null to show that a failed create overwrites it with null, which the delete below
  // then refuses.
  EventFlag* other = reinterpret_cast<EventFlag*>(&state);
  EXPECT_EQ(EventFlag::createEventFlag(nullptr, &other), -EINVAL);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(EventFlag::createEventFlag(&word_, nullptr), -EINVAL);
  EXPECT_EQ(EventFlag::deleteEventFlag(&other), -EINVAL);
  EXPECT_EQ(EventFlag::deleteEventFlag(nullptr), -EINVAL);
}

TEST_F(EventFlagTest, WaiterSleepsThroughOtherBitsWhenRetrying) {
  // wait gives 0 or a negative errno, so 1 means it has not returned.
  std::atomic<int32_t> status{1};
  uint32_t state = 0;
  std::thread waiter([&] { status = flag_->wait(0x2, &state, 10'000'000'000, true); });
  // Wake the other bit until the waiter has been through a sleep for it.
  while (g_waits.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The count rises before the real call, so the waiter may not be asleep yet; the kernel's
  // comparison of the word covers that gap.
  flag_->wake(0x1);
  EXPECT_EQ(status.load(), 1);
  flag_->wake(0x2);
  waiter.join();
  EXPECT_EQ(status.load(), 0);
  EXPECT_EQ(state, 0x2u);
  EXPECT_EQ(word_.load(), 0x1u);  // the other bit stays for its own waiter
}

TEST_F(EventFlagTest, FailedSystemCallsAreLoggedAndReported) {
  logtest::LogCapture capture;
  g_failWith = EFAULT;
  EXPECT_EQ(flag_->wake(0x1), -EFAULT);
  uint32_t state = 0xff;
  // Asks for a bit other than the one just raised, so the wait has to reach the failing call.
  EXPECT_EQ(flag_->wait(0x2, &state, 0, false), -EFAULT);
  EXPECT_EQ(state, 0u);
  g_failWith = EAGAIN;  // expected: the word moved under us; not logged
  EXPECT_EQ(flag_->wait(0x2, &state, 0, false), -EAGAIN);

  auto records = capture.records();
  // One record from the wake and one from the first wait; the EAGAIN wait adds none.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.tag, "FMQ_EventFlags");
    EXPECT_EQ(r.prio, KORVANE_LOG_ERROR);
  }
  EXPECT_EQ(records[0].message, std::string("Error in event flag wake attempt: ") + strerror(EFAULT));
  EXPECT_EQ(records[1].message, std::string("Event flag wait was unsuccessful: ") + strerror(EFAULT));
}

}  // namespace
}  // namespace korvane::hardware
