// HapticPacket: the 40-byte unit of haptic output handed to the vibrator
// service through the data queue, and ControlPoint, the engine's copy of one
// ring slot.
#pragma once

#include <stdint.h>
#include <string.h>

#include <array>
#include <bit>

namespace korvane::vibrator_chunking {

// The packet's bytes are copied verbatim into shared memory, so its in-memory
// form is its wire form: little-endian, which every target of the platform is.
static_assert(std::endian::native == std::endian::little, "HapticPacket is little-endian");

// Tags the engine produces. The writer also understands 0, 2 and 3, which the
// engine never emits.
enum class PacketTag : int32_t {
  kComposite = 1,  // payload: CompositeEffect {delay ms, primitive id, scale}
  kPwle = 4,       // payload: PwleV2Primitive {amplitude, frequency Hz, duration ms}
};

struct HapticPacket {
  int32_t tag = 0;
  std::array<uint32_t, 3> payload{};   // bytes 4..15, interpreted per tag
  std::array<uint32_t, 5> reserved{};  // bytes 16..35, always zero
  int32_t trailer = 0;                 // bytes 36..39, always zero

  // A PWLE point: reach `amplitude` at `frequency_hz` at the end of
  // `duration_ms`, starting from the previous point's level. Values are
  // stored as given.
  static HapticPacket Pwle(float amplitude, float frequency_hz, int32_t duration_ms) {
    HapticPacket p;
    p.tag = static_cast<int32_t>(PacketTag::kPwle);
    p.payload = {std::bit_cast<uint32_t>(amplitude), std::bit_cast<uint32_t>(frequency_hz),
                 static_cast<uint32_t>(duration_ms)};
    return p;
  }
  static HapticPacket Composite(int32_t delay_ms, int32_t primitive_id, float scale) {
    HapticPacket p;
    p.tag = static_cast<int32_t>(PacketTag::kComposite);
    p.payload = {static_cast<uint32_t>(delay_ms), static_cast<uint32_t>(primitive_id),
                 std::bit_cast<uint32_t>(scale)};
    return p;
  }

  bool is_pwle() const { return tag == static_cast<int32_t>(PacketTag::kPwle); }
  bool is_composite() const { return tag == static_cast<int32_t>(PacketTag::kComposite); }

  // PWLE fields.
  float amplitude() const { return std::bit_cast<float>(payload[0]); }
  float frequency_hz() const { return std::bit_cast<float>(payload[1]); }
  int32_t duration_ms() const { return static_cast<int32_t>(payload[2]); }
  // Composite fields.
  int32_t delay_ms() const { return static_cast<int32_t>(payload[0]); }
  int32_t primitive_id() const { return static_cast<int32_t>(payload[1]); }
  float scale() const { return std::bit_cast<float>(payload[2]); }

  // The 40 wire bytes.
  void CopyTo(uint8_t out[40]) const { memcpy(out, this, 40); }
};
static_assert(sizeof(HapticPacket) == 40 && alignof(HapticPacket) == 4);

enum class ControlPointKind : int32_t {
  kPerceptual = 1,  // value_a intensity 0..1, value_b sharpness 0..1
  kPhysical = 2,    // value_a amplitude 0..1, value_b frequency Hz
  kPrimitive = 3,   // value_a scale, value_b the bits of a signed primitive id
  kEndMarker = 4,   // values not read
};

inline bool IsValidKind(ControlPointKind kind) {
  return kind >= ControlPointKind::kPerceptual && kind <= ControlPointKind::kEndMarker;
}

struct ControlPoint {
  int64_t time_ms = 0;
  ControlPointKind kind = ControlPointKind::kPerceptual;  // may hold any int32 read from the ring
  float value_a = 0.0f;
  float value_b = 0.0f;

  // A primitive's id travels as the bit pattern of a signed integer.
  int32_t primitive_id() const { return std::bit_cast<int32_t>(value_b); }
};

}  // namespace korvane::vibrator_chunking
