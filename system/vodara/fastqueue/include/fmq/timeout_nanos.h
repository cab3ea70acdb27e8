// The time-out conversion of the fast message queue binding: a wait limit
// handed over as seconds and nanoseconds becomes the signed nanosecond
// count the queue's waits take.
#pragma once

#include <stdint.h>

#include <optional>

namespace fmq {

// A non-negative span of time; `nanos` is below one second.
struct Duration {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
};

// 0 for no duration (wait without limit); otherwise the span in
// nanoseconds, at least 1 (so a zero span still means "do not block" rather
// than "no limit") and at most INT64_MAX (longer spans saturate).
__attribute__((visibility("default"))) int64_t timeout_nanos(const std::optional<Duration>& timeout);

}  // namespace fmq
