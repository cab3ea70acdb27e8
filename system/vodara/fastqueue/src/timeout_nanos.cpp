#include <fmq/timeout_nanos.h>

namespace fmq {

int64_t timeout_nanos(const std::optional<Duration>& timeout) {
  if (!timeout.has_value()) return 0;
  constexpr uint64_t kNanosPerSecond = 1000000000;
  constexpr uint64_t kMax = INT64_MAX;
  // seconds * 10^9 + nanos fits in int64 exactly when seconds is at most
  // (kMax - nanos) / 10^9; this decides it without a wider type, which i386
  // does not have.
  const uint64_t nanos = timeout->nanos;
  if (timeout->seconds > (kMax - nanos) / kNanosPerSecond) return INT64_MAX;
  const uint64_t total = timeout->seconds * kNanosPerSecond + nanos;
  return total == 0 ? 1 : static_cast<int64_t>(total);
}

}  // namespace fmq
