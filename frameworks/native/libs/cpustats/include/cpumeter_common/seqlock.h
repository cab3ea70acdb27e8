// Reading under a per-entry sequence word. The writer makes the word odd,
// changes the entry, then makes it even again; a reader accepts what it read
// only if it saw the same even word before and after.
#pragma once

#include <sched.h>
#include <stdint.h>

#include <string>

#include "cpumeter_common/export.h"

namespace cpumeter_common {

// Attempts per consistent read of one entry.
inline constexpr uint32_t SEQLOCK_RETRY_BUDGET = 10000;

struct CPUMETER_EXPORT SeqlockContended {
  uint32_t retries = SEQLOCK_RETRY_BUDGET;
  std::string text() const;  // "seqlock read gave up after 10000 retries"
};

struct SchedYield {
  void operator()() const { sched_yield(); }
};

// How one attempt of a consistent read ended.
enum class SeqlockAttempt { Consistent, Odd, Changed };

// One attempt: `read` (which must load shared memory only with relaxed
// atomics) between two loads of `*sequence`; Consistent when both saw the
// same even value. `read` does not run when the first word is odd.
template <typename Read>
[[gnu::always_inline]] inline SeqlockAttempt seqlock_attempt(const uint32_t* sequence, Read& read) {
  const uint32_t before = __atomic_load_n(sequence, __ATOMIC_ACQUIRE);
  if (__builtin_expect((before & 1) != 0, 0)) return SeqlockAttempt::Odd;
  read();
  // An acquire on the second load alone would let the relaxed loads above
  // drift below it and read a newer (torn) entry than the one the two
  // sequence values vouch for; the fence keeps them all before it.
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  const uint32_t after = __atomic_load_n(sequence, __ATOMIC_RELAXED);
  return __builtin_expect(after == before, 1) ? SeqlockAttempt::Consistent
                                              : SeqlockAttempt::Changed;
}

// The yield between attempts, out of line and cold so that the call (and the
// registers it clobbers) stays off the hot loops that inline the reads.
template <typename Yield>
[[gnu::noinline, gnu::cold]] void seqlock_yield(Yield& yield) {
  yield();
}

// Attempts 2 to SEQLOCK_RETRY_BUDGET after a first one that ended as `last`
// (not Consistent). An odd word means the writer is inside: give up the time
// slice rather than spin. A changed word means the writer came and went:
// retry at once. False once the budget is spent; whatever the last attempt
// copied is left in place.
template <typename Read, typename Yield>
[[gnu::always_inline]] inline bool seqlock_retry(const uint32_t* sequence, Read& read,
                                                 Yield& yield, SeqlockAttempt last) {
  for (uint32_t attempt = 2; attempt <= SEQLOCK_RETRY_BUDGET; ++attempt) {
    if (last == SeqlockAttempt::Odd) seqlock_yield(yield);
    last = seqlock_attempt(sequence, read);
    if (last == SeqlockAttempt::Consistent) return true;
  }
  return false;
}

// Runs `read` between two loads of `*sequence` until both see the same even
// value, within SEQLOCK_RETRY_BUDGET attempts (see seqlock_attempt and
// seqlock_retry). Inlined into every caller: it runs once per entry on the
// hot read paths.
template <typename Read, typename Yield = SchedYield>
[[gnu::always_inline]] inline bool seqlock_read(const uint32_t* sequence, Read&& read,
                                                Yield&& yield = Yield{}) {
  const SeqlockAttempt first = seqlock_attempt(sequence, read);
  if (__builtin_expect(first == SeqlockAttempt::Consistent, 1)) return true;
  return seqlock_retry(sequence, read, yield, first);
}

}  // namespace cpumeter_common
