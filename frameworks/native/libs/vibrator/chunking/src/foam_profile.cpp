/*
 * Turns a device's table of frequencies and peak accelerations into a usable band and converts
 * perceptual intensity into drive amplitude. A fixed perception curve in dB underlies both: raised
 * by 10 dB it decides where the band starts and ends, and unraised it is the zero point of the
 * intensity scale. Creation validates the table, finds the band edges, then the peak between them,
 * and stores the peak's height above the curve as headroom. Later conversions read only that
 * stored state and the curve.
 */
#include "vibrator_chunking/foam_profile.h"

#include <math.h>
#include <stddef.h>

#include <utility>

#include "float_math.h"

namespace korvane::vibrator_chunking {
namespace {

using internal::Clamp;
using internal::kEpsilon;

struct CurvePoint {
  float hz;
  float db;
};

// Minimum perceptible vibration acceleration over frequency.
constexpr CurvePoint kCurve[] = {
    {0.4f, -97.81f},   {2.0f, -69.86f},   {3.0f, -62.81f},    {4.0f, -58.81f},
    {5.0f, -56.69f},   {6.0f, -54.77f},   {7.2f, -52.85f},    {8.0f, -51.77f},
    {8.64f, -50.84f},  {10.0f, -48.90f},  {10.37f, -48.52f},  {12.44f, -46.50f},
    {14.93f, -44.43f}, {15.0f, -44.35f},  {17.92f, -41.96f},  {20.0f, -40.36f},
    {21.5f, -39.60f},  {25.0f, -37.48f},  {25.8f, -36.93f},   {30.0f, -34.31f},
    {35.0f, -33.13f},  {40.0f, -32.81f},  {50.0f, -31.94f},   {60.0f, -31.77f},
    {70.0f, -31.59f},  {72.0f, -31.55f},  {80.0f, -31.77f},   {86.4f, -31.94f},
    {90.0f, -31.73f},  {100.0f, -31.90f}, {103.68f, -31.77f}, {124.42f, -31.70f},
    {149.3f, -31.38f}, {150.0f, -31.35f}, {179.16f, -31.02f}, {200.0f, -30.86f},
    {215.0f, -30.35f}, {250.0f, -28.98f}, {258.0f, -28.68f},  {300.0f, -26.81f},
    {400.0f, -19.81f},
};
constexpr size_t kCurveSize = sizeof(kCurve) / sizeof(kCurve[0]);
static_assert(kCurveSize == 41);

// Linear dB <-> acceleration conversions.
float DbToLinear(float db) { return powf(10.0f, db / 20.0f); }

bool ReachesThreshold(float frequency_hz, float acceleration) {
  return acceleration >= perceptible_threshold(frequency_hz);  // NaN counts as below
}

// Frequencies must be finite and ascending for the band scans to mean anything.
bool IsAscending(const std::vector<float>& frequencies) {
  // An empty list passes here, so create() tests for that itself. Equal neighbours are allowed,
  // which is why later divisions by a frequency step need a guard.
  for (size_t i = 0; i < frequencies.size(); ++i) {
    if (!isfinite(frequencies[i])) return false;
    if (i > 0 && frequencies[i] < frequencies[i - 1]) return false;
  }
  return true;
}

}  // namespace

// Interpolates linearly in dB between the two curve points around the frequency and holds the end
// values outside 0.4..400 Hz. For example, 45 Hz lies halfway between 40 Hz (-32.81) and 50 Hz
// (-31.94), giving -32.375 dB. NaN is handed back because it would fail both range checks.
float get_min_perceptible_acceleration_db(float frequency_hz) {
  if (isnan(frequency_hz)) return frequency_hz;
  if (frequency_hz <= kCurve[0].hz) return kCurve[0].db;
  if (frequency_hz >= kCurve[kCurveSize - 1].hz) return kCurve[kCurveSize - 1].db;
  for (size_t k = 1; k < kCurveSize; ++k) {
    const CurvePoint& a = kCurve[k - 1];
    const CurvePoint& b = kCurve[k];
    if (a.hz <= frequency_hz && frequency_hz <= b.hz) {
      return a.db + (b.db - a.db) * Clamp((frequency_hz - a.hz) / (b.hz - a.hz), 0.0f, 1.0f);
    }
  }
  return kCurve[kCurveSize - 1].db;  // unreachable: the range checks cover every float
}

// The 10 dB margin is added before leaving the dB scale, so it multiplies the acceleration by
// about 3.16. At 400 Hz, -19.81 + 10 = -9.81 dB, or about 0.32.
float perceptible_threshold(float frequency_hz) {
  return DbToLinear(get_min_perceptible_acceleration_db(frequency_hz) + 10.0f);
}

std::optional<FoamProfile> FoamProfile::create(std::vector<float> frequencies,
                                               std::vector<float> accelerations,
                                               float resonant_frequency_hz) {
  const std::vector<float>& F = frequencies;
  const std::vector<float>& A = accelerations;
  const size_t n = F.size();
  // Everything below indexes both vectors with the same n and reads F[0], so this check has to
  // come first.
  if (n == 0 || A.size() != n || !IsAscending(F)) return std::nullopt;

  // Band low: where the table first reaches the threshold, the crossing
  // interpolated from the entry before it.
  size_t j = 0;
  while (j < n && !ReachesThreshold(F[j], A[j])) ++j;
  if (j == n) return std::nullopt;
  float low = F[0];
  if (j > 0) {
    float d = A[j] - A[j - 1];
    // The threshold is taken at F[j] alone, not along the segment. With 0.05 at 100 Hz and 0.15 at
    // 110 Hz, the threshold is about 0.082, so the edge lies 0.32 of the way, near 103.2 Hz.
    // Nearly equal accelerations would make the division blow up, so the earlier entry is used as
    // it is.
    low = fabsf(d) < kEpsilon
              ? F[j - 1]
              : F[j - 1] + (F[j] - F[j - 1]) *
                               Clamp((perceptible_threshold(F[j]) - A[j - 1]) / d, 0.0f, 1.0f);
  }

  // Band high: the last entry at or above low that reaches the threshold, the
  // crossing interpolated toward the entry after it.
  float high = F[n - 1];
  // The test reads k before decrementing it, so index 0 is visited and the unsigned counter does
  // not wrap inside the body. If the last entry itself reaches the threshold, high keeps the
  // table's end.
  for (size_t k = n; k-- > 0 && F[k] >= low;) {
    if (!ReachesThreshold(F[k], A[k])) continue;
    if (k + 1 < n) {
      float d = A[k + 1] - A[k];
      high = fabsf(d) < kEpsilon
                 ? F[k]
                 : F[k] + (F[k + 1] - F[k]) *
                              Clamp((perceptible_threshold(F[k]) - A[k]) / d, 0.0f, 1.0f);
    }
    break;
  }
  // A NaN acceleration next to a crossing leaves no usable band edge.
  if (!isfinite(low) || !isfinite(high) || high < low) return std::nullopt;

  // Peak inside the band; the first of equal maxima wins.
  std::optional<size_t> peak;
  float peak_acceleration = -INFINITY;
  // Skipping below low and stopping above high relies on the ascending order checked earlier. A
  // NaN acceleration fails the comparison and cannot become the peak.
  for (size_t i = 0; i < n; ++i) {
    if (F[i] < low) continue;
    if (F[i] > high) break;
    if (A[i] > peak_acceleration) {
      peak = i;
      peak_acceleration = A[i];
    }
  }
  // The logarithm below needs a positive peak.
  if (!peak || peak_acceleration <= 0.0f) return std::nullopt;

  FoamProfile profile;
  // Measured from the unraised curve, so intensity 1 at the peak's frequency aims exactly at the
  // peak. It must be computed before the moves below, because F and A refer to the vectors being
  // moved from.
  profile.headroom_db_ =
      20.0f * log10f(peak_acceleration) - get_min_perceptible_acceleration_db(F[*peak]);
  profile.frequencies_ = std::move(frequencies);
  profile.accelerations_ = std::move(accelerations);
  profile.resonant_hz_ = resonant_frequency_hz;
  profile.band_low_hz_ = low;
  profile.band_high_hz_ = high;
  return profile;
}

// Reads F[0] unchecked, since create() refuses an empty table. Outside the table the device is
// taken to produce nothing, so the result is 0 rather than the nearest entry.
std::optional<float> FoamProfile::max_acceleration_at(float f) const {
  const std::vector<float>& F = frequencies_;
  const std::vector<float>& A = accelerations_;
  const size_t n = F.size();
  if (f < F[0] || f > F[n - 1]) return 0.0f;
  if (f == F[0]) return A[0];
  if (f == F[n - 1]) return A[n - 1];
  for (size_t i = 1; i < n; ++i) {
    if (F[i - 1] <= f && f <= F[i]) {
      // Two entries at the same frequency would divide by zero, so the earlier one answers.
      if (fabsf(F[i] - F[i - 1]) < kEpsilon) return A[i - 1];
      return A[i - 1] + (A[i] - A[i - 1]) * Clamp((f - F[i - 1]) / (F[i] - F[i - 1]), 0.0f, 1.0f);
    }
  }
  return std::nullopt;  // NaN matches no segment
}

// Intensity is linear in dB above the curve, and the target is then divided by what the device can
// reach at that frequency. With 30 dB of headroom, intensity 0.5 at the peak's frequency aims 15
// dB below the peak, an amplitude of about 0.18.
float FoamProfile::convert_intensity_to_amplitude(float intensity, float frequency_hz) const {
  if (!(intensity > 0.0f)) return 0.0f;
  float target =
      DbToLinear(get_min_perceptible_acceleration_db(frequency_hz) + intensity * headroom_db_);
  std::optional<float> max = max_acceleration_at(frequency_hz);
  // Covers a NaN frequency, one outside the table and a zero or NaN maximum, so the division below
  // has a positive divisor.
  if (!max || !(*max > 0.0f)) return 0.0f;
  if (target >= *max) return 1.0f;
  return target / *max;
}

}  // namespace korvane::vibrator_chunking
