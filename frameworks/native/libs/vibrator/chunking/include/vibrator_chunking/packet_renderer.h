// The rendering half of the engine state: how control points become packet
// values (level modifier, user scaling, perceptual-to-physical conversion,
// interpolation) and how packets are built. The chunking engine owns one and
// calls it under its mutex.
#pragma once

#include <math.h>
#include <stdint.h>

#include <optional>
#include <vector>

#include "vibrator_chunking/foam_profile.h"
#include "vibrator_chunking/haptic_packet.h"

namespace korvane::vibrator_chunking {

// Which points a level modifier applies to.
enum class ModifierKind : uint32_t { kPerceptual = 1, kPhysical = 2 };

// A gain and offset published by the producer, ramped from the values in
// force when the engine took it.
struct LevelModifier {
  uint32_t kind = 0;        // ModifierKind; any other value applies to nothing
  float gain = 1.0f;        // target multiplier of intensity or amplitude
  float offset = 0.0f;      // target offset of sharpness or frequency (Hz)
  int32_t ramp_ms = 0;      // 0 or less: the targets apply at once
  float start_gain = 1.0f;  // effective values when taken
  float start_offset = 0.0f;
  int64_t start_ms = 0;  // engine position when taken

  struct Values {
    float gain;
    float offset;
  };
  // The ramped (gain, offset) at time `t_ms`.
  Values effective_at(int64_t t_ms) const;
  bool applies_to(ModifierKind k) const { return kind == static_cast<uint32_t>(k); }
};

// A physical level: what a PWLE point reaches.
struct Level {
  float amplitude;
  float frequency_hz;
};

struct PacketRenderer {
  std::optional<FoamProfile> profile;
  float scale_factor = 1.0f;
  float adaptive_scale = 1.0f;
  std::optional<LevelModifier> modifier;
  float last_amplitude = 0.0f;
  float last_frequency_hz = NAN;  // NaN: unknown

  Level last_level() const { return {last_amplitude, last_frequency_hz}; }
  void set_last_level(Level level) {
    last_amplitude = level.amplitude;
    last_frequency_hz = level.frequency_hz;
  }
  bool frequency_known() const { return !isnan(last_frequency_hz); }

  // The user scaling chain for a value already clamped to 0..1.
  float apply_user_scaling(float v) const;

  // Appends one composite-primitive packet; the scale is clamped, scaled and
  // made finite. Records no level.
  void push_composite_packet(std::vector<HapticPacket>& out, int32_t delay_ms, int32_t primitive_id,
                             float raw_scale) const;

  // The physical level of a point's values at time `t_ms` (the time matters
  // only through a running modifier ramp).
  Level to_physical_at(ControlPointKind kind, int64_t t_ms, float value_a, float value_b) const;
  Level to_physical_at(const ControlPoint& p, int64_t t_ms) const {
    return to_physical_at(p.kind, t_ms, p.value_a, p.value_b);
  }

  // The level between two points at time `t_ms`, linear in amplitude and Hz.
  Level evaluate_segment_at(const ControlPoint& from, const ControlPoint& to, int64_t t_ms) const;

  // Appends one PWLE packet with the level sanitised (amplitude finite and in
  // 0..1, frequency inside the band or known) and records that level. When no
  // frequency can be found at all (no profile, none known yet) the packet is
  // skipped, since a NaN frequency means nothing to the hardware.
  void push_pwle_packet(std::vector<HapticPacket>& out, Level level, int32_t duration_ms);
};

}  // namespace korvane::vibrator_chunking
