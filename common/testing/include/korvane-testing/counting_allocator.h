// Counts calls of the global operator new in a program that links
// korvane_counting_allocator, so a test or benchmark can show that a path
// allocates nothing. The count is process-wide: every thread's allocations.
#pragma once

#include <stdint.h>

namespace korvane::testing {

uint64_t AllocationCount();

}  // namespace korvane::testing
