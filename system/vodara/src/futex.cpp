#include "futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "fmq/futex_test.h"

namespace korvane::hardware {
namespace testing {

long RealFutex(uint32_t* word, int op, uint32_t value, const timespec* timeout, uint32_t bitset) {
#if defined(SYS_futex_time64)
  // 32-bit builds with a 64-bit time_t need the call that takes that form.
  if (sizeof(timeout->tv_sec) > sizeof(long)) {
    return syscall(SYS_futex_time64, word, op, value, timeout, nullptr, bitset);
  }
#endif
  return syscall(SYS_futex, word, op, value, timeout, nullptr, bitset);
}

namespace {
std::atomic<FutexFn> g_futex{&RealFutex};
}

FutexFn SetFutexForTest(FutexFn fn) { return g_futex.exchange(fn != nullptr ? fn : &RealFutex); }

}  // namespace testing

namespace internal {

long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout, uint32_t bitset) {
  return testing::g_futex.load(std::memory_order_relaxed)(word, op, value, timeout, bitset);
}

}  // namespace internal
}  // namespace korvane::hardware
