/*
 * Converts control points into composite and PWLE packets. A point's level first takes the running
 * modifier, then the user scaling, and a perceptual point is also mapped through the profile to
 * amplitude and frequency. Segments are evaluated by converting both ends at one instant and
 * blending the results. Emitting a PWLE packet records its level, and that last frequency serves
 * later as the fallback when a point or level gives none.
 */
#include "vibrator_chunking/packet_renderer.h"

#include "float_math.h"

namespace korvane::vibrator_chunking {
namespace {

using internal::Clamp;
using internal::kEpsilon;
using internal::SatSub;

// Sharpness below this maps onto low..resonance, above it onto resonance..high.
constexpr float kSharpnessSplit = 0.7f;
constexpr float kUpperSharpnessSpan = 0.3f;

float SharpnessToFrequency(const FoamProfile& profile, float sharpness) {
  const float lo = profile.band_low_hz();
  const float hi = profile.band_high_hz();
  const float r = profile.resonant_frequency_hz();
  if (!isfinite(sharpness)) return lo;
  // Without a known resonance the band is one straight line. Nothing clamps here, so the result
  // stays in the band only because the caller passes 0..1.
  if (isnan(r)) return lo + (hi - lo) * sharpness;
  if (sharpness < kSharpnessSplit) {
    return lo + (r - lo) * Clamp(sharpness / kSharpnessSplit, 0.0f, 1.0f);
  }
  return r + (hi - r) * Clamp((sharpness - kSharpnessSplit) / kUpperSharpnessSpan, 0.0f, 1.0f);
}

}  // namespace

// Blends linearly from the start values to the final ones. For a 100 ms ramp from gain 0 to 1
// starting at 1000, time 1025 gives 0.25. Times before the start hold the start values, and a ramp
// of zero or less applies the final values at once.
LevelModifier::Values LevelModifier::effective_at(int64_t t_ms) const {
  int64_t elapsed = SatSub(t_ms, start_ms);
  if (ramp_ms > 0 && elapsed < ramp_ms) {
    float f = static_cast<float>(elapsed > 0 ? elapsed : 0) / static_cast<float>(ramp_ms);
    return {start_gain + f * (gain - start_gain), start_offset + f * (offset - start_offset)};
  }
  return {gain, offset};
}

float PacketRenderer::apply_user_scaling(float v) const {
  const float s = scale_factor;
  // With s = 2, a level of 0.5 becomes 1 / 1.25 = 0.8, while 1.0 becomes 2 / 2 = 1.0. The negated
  // test also lets a NaN factor in, which then passes through Clamp, so callers replace a
  // non-finite result.
  if (!(fabsf(s - 1.0f) < kEpsilon)) {
    if (s > 1.0f && v != 0.0f) {
      // Boosts low levels by nearly s while a full level stays full.
      v = s * v / ((s - 1.0f) * v * v + 1.0f);
    } else {
      v = s * v;
    }
    v = Clamp(v, 0.0f, 1.0f);
  }
  const float a = adaptive_scale;
  // Written the other way round from the test above: a NaN adaptive scale fails it and leaves v
  // unchanged.
  if (fabsf(a - 1.0f) >= kEpsilon) v = Clamp(a * v, 0.0f, 1.0f);
  return v;
}

void PacketRenderer::push_composite_packet(std::vector<HapticPacket>& out, int32_t delay_ms,
                                           int32_t primitive_id, float raw_scale) const {
  float v = apply_user_scaling(Clamp(raw_scale, 0.0f, 1.0f));
  if (!isfinite(v)) v = 0.0f;
  out.push_back(HapticPacket::Composite(delay_ms, primitive_id, v));
}

// The modifier's gain multiplies the first value and its offset is added to the second, both
// before user scaling. A modifier of the other kind is ignored.
Level PacketRenderer::to_physical_at(ControlPointKind kind, int64_t t_ms, float a, float b) const {
  switch (kind) {
    case ControlPointKind::kPerceptual: {
      if (!profile) return {0.0f, last_frequency_hz};
      float intensity;
      float sharpness;
      if (modifier && modifier->applies_to(ModifierKind::kPerceptual)) {
        LevelModifier::Values m = modifier->effective_at(t_ms);
        intensity = Clamp(a * m.gain, 0.0f, 1.0f);
        sharpness = Clamp(b + m.offset, 0.0f, 1.0f);
      } else {
        intensity = Clamp(a, 0.0f, 1.0f);
        sharpness = Clamp(b, 0.0f, 1.0f);
      }
      intensity = apply_user_scaling(intensity);
      float frequency = SharpnessToFrequency(*profile, sharpness);
      if (!isfinite(intensity)) intensity = 0.0f;
      return {profile->convert_intensity_to_amplitude(intensity, frequency), frequency};
    }
    case ControlPointKind::kPhysical: {
      float amplitude;
      float frequency;
      if (modifier && modifier->applies_to(ModifierKind::kPhysical)) {
        LevelModifier::Values m = modifier->effective_at(t_ms);
        amplitude = Clamp(a * m.gain, 0.0f, 1.0f);
        frequency = b + m.offset;
      } else {
        amplitude = Clamp(a, 0.0f, 1.0f);
        frequency = b;
      }
      amplitude = apply_user_scaling(amplitude);
      // Turns NaN as well as negative values into 0, which push_pwle_packet then raises to the
      // band's low edge when there is a profile.
      if (!(frequency > 0.0f)) frequency = 0.0f;
      return {amplitude, frequency};
    }
    default:
      return {0.0f, last_frequency_hz};
  }
}

// Blends in amplitude and hertz, after conversion, not in intensity and sharpness. A fall from 1
// to 0 over 0..100 ms gives 0.75 at 25 ms. When the span is zero or negative, f stays 1 and the
// later point's level applies.
Level PacketRenderer::evaluate_segment_at(const ControlPoint& from, const ControlPoint& to,
                                          int64_t t_ms) const {
  const int64_t span = SatSub(to.time_ms, from.time_ms);
  float f = 1.0f;
  if (span > 0) {
    f = Clamp(static_cast<float>(SatSub(t_ms, from.time_ms)) / static_cast<float>(span), 0.0f,
              1.0f);
  }
  // Both ends at the same time, so a running modifier ramp moves them alike.
  const Level l0 = to_physical_at(from, t_ms);
  const Level l1 = to_physical_at(to, t_ms);
  return {l0.amplitude + (l1.amplitude - l0.amplitude) * f,
          l0.frequency_hz + (l1.frequency_hz - l0.frequency_hz) * f};
}

// Last stop before output, where non-finite levels are replaced: amplitude by 0, frequency by the
// resonance, else the band's low edge, or the last frequency when there is no profile.
void PacketRenderer::push_pwle_packet(std::vector<HapticPacket>& out, Level level,
                                      int32_t duration_ms) {
  float amplitude = isfinite(level.amplitude) ? Clamp(level.amplitude, 0.0f, 1.0f) : 0.0f;
  float frequency = level.frequency_hz;
  if (profile) {
    if (isfinite(frequency)) {
      frequency = Clamp(frequency, profile->band_low_hz(), profile->band_high_hz());
    } else {
      float r = profile->resonant_frequency_hz();
      frequency = isfinite(r) ? r : profile->band_low_hz();
    }
  } else if (!isfinite(frequency)) {
    frequency = last_frequency_hz;
  }
  last_amplitude = amplitude;
  last_frequency_hz = frequency;
  // Reached only without a profile, when the last frequency is NaN too. The level is already
  // recorded, but no packet goes out.
  if (isnan(frequency)) return;
  out.push_back(HapticPacket::Pwle(amplitude, frequency, duration_ms));
}

}  // namespace korvane::vibrator_chunking
