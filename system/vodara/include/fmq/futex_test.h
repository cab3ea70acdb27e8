// Test hook: replaces the futex system call of every event flag in the
// process. Never included by shipped code.
#pragma once

#include <stdint.h>
#include <time.h>

namespace korvane::hardware::testing {

using FutexFn = long (*)(uint32_t* word, int op, uint32_t value, const timespec* timeout,
                         uint32_t bitset);

// The real system call.
long RealFutex(uint32_t* word, int op, uint32_t value, const timespec* timeout, uint32_t bitset);

// Installs `fn` (null: the real call) and returns the previous one.
FutexFn SetFutexForTest(FutexFn fn);

}  // namespace korvane::hardware::testing
