/*
 * Reads the boot clock in nanoseconds and derives milliseconds from it by a truncating division.
 */
#include "utils/SystemClock.h"

#include <time.h>

namespace korvane {

int64_t elapsedRealtimeNano() {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t elapsedRealtime() { return elapsedRealtimeNano() / 1000000; }

}  // namespace korvane
