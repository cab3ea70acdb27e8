/*
 * Implements notification bits as atomic operations on a shared word, with futex calls only where
 * a thread must sleep or be woken. wake sets bits before it wakes sleepers; waitOnce clears and
 * collects bits, sleeps at most once, then collects again. The waiting calls all end in waitOnce,
 * and waitUntil repeats it against one absolute deadline, so retries do not extend the time
 * allowed.
 */
#include "fmq/EventFlag.h"

#include <errno.h>
#include <linux/futex.h>
#include <string.h>
#include <time.h>

#include <limits>
#include <new>

#include "futex.h"
#include "log/log.h"

namespace korvane::hardware {
namespace {

constexpr const char* kTag = "FMQ_EventFlags";
constexpr int64_t kNanosPerSecond = 1'000'000'000;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

// The kernel call takes a plain word; the assertion above makes this cast workable.
uint32_t* RawWord(std::atomic<uint32_t>* word) { return reinterpret_cast<uint32_t*>(word); }

}  // namespace

int32_t EventFlag::createEventFlag(std::atomic<uint32_t>* word, EventFlag** flag) {
  if (flag == nullptr) return -EINVAL;
  *flag = nullptr;
  auto* created = new (std::nothrow) EventFlag(word);
  if (created == nullptr) return -ENOMEM;
  if (word == nullptr) {
    delete created;
    return -EINVAL;
  }
  *flag = created;
  return 0;
}

int32_t EventFlag::deleteEventFlag(EventFlag** flag) {
  if (flag == nullptr || *flag == nullptr) return -EINVAL;
  delete *flag;
  *flag = nullptr;
  return 0;
}

int32_t EventFlag::wake(uint32_t bits) {
  if (bits == 0) return 0;
  // With the word at 0x1 and bits 0x3, old is 0x1 and bit 0x2 is new, so the wake-up goes ahead
  // with the full mask 0x3.
  uint32_t old = word_->fetch_or(bits, std::memory_order_seq_cst);
  // A waiter for a bit that was set already would not have gone to sleep.
  if ((~old & bits) == 0) return 0;
  // INT32_MAX wakes every sleeper whose own mask shares a bit with `bits`.
  if (internal::Futex(RawWord(word_), FUTEX_WAKE_BITSET, INT32_MAX, nullptr, bits) == -1) {
    int error = errno;
    __korvane_log_print(KORVANE_LOG_ERROR, kTag, "Error in event flag wake attempt: %s\n",
                        strerror(error));
    return -error;
  }
  return 0;
}

int32_t EventFlag::waitHelper(uint32_t bits, uint32_t* state, int64_t timeoutNanos) {
  if (bits == 0 || state == nullptr) return -EINVAL;
  return waitOnce(bits, state, timeoutNanos, nullptr);
}

int32_t EventFlag::waitOnce(uint32_t bits, uint32_t* state, int64_t timeoutNanos,
                            const timespec* deadline) {
  // Reading and clearing in one atomic step lets a set bit go to one waiter only. With the word at
  // 0x3 and bits 0x2, *state becomes 0x2 and the word 0x1.
  uint32_t old = word_->fetch_and(~bits, std::memory_order_seq_cst);
  if ((old & bits) != 0) {
    *state = old & bits;
    return 0;
  }

  // Only a sleep needs the clock.
  timespec own{};
  if (deadline == nullptr && timeoutNanos != 0) {
    own = deadlineAfter(timeoutNanos);
    deadline = &own;
  }

  // Sleeps only while the word still reads as we left it; FUTEX_WAIT_BITSET
  // takes an absolute CLOCK_MONOTONIC deadline.
  if (internal::Futex(RawWord(word_), FUTEX_WAIT_BITSET, old & ~bits, deadline, bits) == -1) {
    int error = errno;
    // EAGAIN means the word changed between the clearing above and the sleep. Like a time-out it
    // is an ordinary outcome, so neither is logged.
    if (error != EAGAIN && error != ETIMEDOUT) {
      __korvane_log_print(KORVANE_LOG_ERROR, kTag, "Event flag wait was unsuccessful: %s\n",
                          strerror(error));
    }
    *state = 0;
    return -error;
  }

  // Another waiter may have taken the bits between the wake-up and this line; then nothing is left
  // and the result is -EINTR.
  old = word_->fetch_and(~bits, std::memory_order_seq_cst);
  *state = old & bits;
  return *state != 0 ? 0 : -EINTR;
}

int32_t EventFlag::wait(uint32_t bits, uint32_t* state, int64_t timeoutNanos, bool retry) {
  if (!retry) return waitHelper(bits, state, timeoutNanos);
  if (timeoutNanos == 0) return waitUntil(bits, state, nullptr, true);
  const timespec deadline = deadlineAfter(timeoutNanos);
  return waitUntil(bits, state, &deadline, true);
}

int32_t EventFlag::waitUntil(uint32_t bits, uint32_t* state, const timespec* deadline,
                             bool retry) {
  if (bits == 0 || state == nullptr) return -EINVAL;
  while (true) {
    // The 0 matters only when `deadline` is null, and then means no limit.
    const int32_t status = waitOnce(bits, state, 0, deadline);
    // -EINTR covers both a signal and a wake-up that left no wanted bits; with `retry`, both lead
    // to another round.
    if (!retry || (status != -EINTR && status != -EAGAIN)) return status;
    // A word that keeps changing must not keep us past the deadline.
    if (deadline != nullptr && hasPassed(*deadline)) {
      *state = 0;
      return -ETIMEDOUT;
    }
  }
}

// CLOCK_MONOTONIC now + `nanos`, normalized, saturating where time_t ends
// (a negative time-out gives a deadline in the past).
timespec EventFlag::deadlineAfter(int64_t nanos) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t sec = nanos / kNanosPerSecond;
  // The remainder has the sign of `nanos`, so one correction either way suffices. At 5 s
  // 900,000,000 ns, adding 1,200,000,000 gives sec 1 and nsec 1,100,000,000, normalized to 2 and
  // 100,000,000: the deadline is 7 s 100,000,000 ns.
  int64_t nsec = now.tv_nsec + nanos % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++sec;
  } else if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  constexpr int64_t kMaxSec = std::numeric_limits<time_t>::max();
  // Compares by subtraction because the sum itself could overflow.
  sec = sec > kMaxSec - now.tv_sec ? kMaxSec : sec + now.tv_sec;
  return timespec{static_cast<time_t>(sec < 0 ? 0 : sec), static_cast<long>(nsec)};
}

bool EventFlag::hasPassed(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // A deadline equal to the current time counts as passed.
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace korvane::hardware
