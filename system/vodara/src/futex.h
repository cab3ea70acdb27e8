// The futex system call, behind a seam that tests can replace to count or
// fail calls.
#pragma once

#include <stdint.h>
#include <time.h>

namespace korvane::hardware::internal {

// futex(2) on a word shared between processes: -1 with errno on failure.
long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout, uint32_t bitset);

}  // namespace korvane::hardware::internal
