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

static_assert(SEQLOCK_RETRY_BUDGET > 1);

// The odd-word branch of seqlock_read, out of line: attempt `attempt` found
// the writer inside. Yields and re-reads until the word is even, counting
// each re-read as an attempt. Returns the even word and the attempt that read
// it, or attempt 0 once the budget is spent. Kept cold so that the call (and
// the registers it clobbers) stays off the hot loops that inline the reads.
struct SeqlockEven {
  uint32_t sequence;
  uint32_t attempt;
};
template <typename Yield>
[[gnu::noinline, gnu::cold]] SeqlockEven seqlock_wait_even(const uint32_t* sequence,
                                                           uint32_t attempt, Yield& yield) {
  for (;;) {
    if (attempt == SEQLOCK_RETRY_BUDGET) return {0, 0};
    yield();
    ++attempt;
    const uint32_t word = __atomic_load_n(sequence, __ATOMIC_ACQUIRE);
    if ((word & 1) == 0) return {word, attempt};
  }
}

// Runs `read` (which must load shared memory only with relaxed atomics)
// between two loads of `*sequence` until both see the same even value.
// An odd word means the writer is inside: give up the time slice rather than
// spin. A changed word means the writer came and went: retry at once.
// Returns false once SEQLOCK_RETRY_BUDGET attempts have failed; whatever the
// last attempt copied is left in place.
// Inlined into every caller: it runs once per entry on the hot read paths.
template <typename Read, typename Yield = SchedYield>
[[gnu::always_inline]] inline bool seqlock_read(const uint32_t* sequence, Read&& read, Yield&& yield = Yield{}) {
  for (uint32_t attempt = 1;; ++attempt) {
    uint32_t before = __atomic_load_n(sequence, __ATOMIC_ACQUIRE);
    if (__builtin_expect((before & 1) != 0, 0)) {
      const SeqlockEven even = seqlock_wait_even(sequence, attempt, yield);
      if (even.attempt == 0) return false;
      before = even.sequence;
      attempt = even.attempt;
    }
    read();
    // An acquire on the second load alone would let the relaxed loads above
    // drift below it and read a newer (torn) entry than the one the two
    // sequence values vouch for; the fence keeps them all before it.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const uint32_t after = __atomic_load_n(sequence, __ATOMIC_RELAXED);
    if (__builtin_expect(after == before, 1)) return true;
    if (attempt == SEQLOCK_RETRY_BUDGET) return false;
  }
}

}  // namespace cpumeter_common
