// Counts calls of the global operator new in this program, so a benchmark can
// show that a path allocates nothing.
#pragma once

#include <stdint.h>

uint64_t allocation_count();
