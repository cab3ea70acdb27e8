/*
 * Runs timeout_nanos over a table of spans at the edges of its range and compares each result with
 * the wanted nanosecond count.
 */
#include <fmq/timeout_nanos.h>

#include <gtest/gtest.h>

namespace {

// The last row, 18446744073 s, still fits in uint64 once multiplied by 10^9 but not in int64, so
// it catches a check that looks only for unsigned overflow.
TEST(TimeoutNanos, Boundaries) {
  constexpr int64_t kMax = INT64_MAX;
  // INT64_MAX nanoseconds is 9223372036 s and 854775807 ns.
  const struct {
    std::optional<fmq::Duration> timeout;
    int64_t want;
  } cases[] = {
      {std::nullopt, 0},
      {fmq::Duration{0, 0}, 1},
      {fmq::Duration{0, 1}, 1},
      {fmq::Duration{0, 2}, 2},
      {fmq::Duration{1, 500000000}, 1500000000},
      {fmq::Duration{0, 999999999}, 999999999},
      {fmq::Duration{9223372036, 854775807}, kMax},
      {fmq::Duration{9223372036, 854775806}, kMax - 1},
      {fmq::Duration{9223372036, 854775808}, kMax},
      {fmq::Duration{9223372037, 0}, kMax},
      {fmq::Duration{UINT64_MAX, 999999999}, kMax},
      {fmq::Duration{UINT64_MAX / 1000000000, 0}, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmq::timeout_nanos(c.timeout), c.want)
        << (c.timeout ? c.timeout->seconds : 0) << " s " << (c.timeout ? c.timeout->nanos : 0) << " ns";
  }
}

}  // namespace
