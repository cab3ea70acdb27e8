// Float helpers shared by the profile and the renderer.
#pragma once

#include <stdint.h>

#include <limits>

namespace korvane::vibrator_chunking::internal {

// The float32 machine epsilon (2^-23).
inline constexpr float kEpsilon = std::numeric_limits<float>::epsilon();

// "x below lo gives lo, x above hi gives hi, else x": a NaN passes through, so
// each caller decides where a non-finite value is replaced.
inline float Clamp(float x, float lo, float hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// Times come from another process; these keep arithmetic on them defined.
inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
inline int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace korvane::vibrator_chunking::internal
