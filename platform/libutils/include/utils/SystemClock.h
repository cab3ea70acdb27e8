#pragma once

#include <stdint.h>

namespace korvane {

// Nanoseconds since boot, including time spent suspended (CLOCK_BOOTTIME).
int64_t elapsedRealtimeNano();

// Milliseconds since boot, as above.
int64_t elapsedRealtime();

}  // namespace korvane
