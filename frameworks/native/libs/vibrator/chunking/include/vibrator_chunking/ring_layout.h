// Layout of the shared-memory control-point ring. The managed service
// (producer) writes slots and advances write_count; the engine (consumer)
// reads them and advances read_count. No lock: each side writes only its own
// counter, and a sequence word guards the level-modifier block.
//
//   header (40 bytes, little-endian)
//     0 uint32 write_count      producer; slots written so far, wraps mod 2^32
//     4 uint32 read_count       engine;   slots consumed
//     8 uint32 magic            0x48415054
//    12 uint32 version          1
//    16 uint32 slot_count       (region size - 40) / 24
//    20 uint32 modifier_seq     odd while the producer rewrites the block
//    24 uint32 modifier_kind    1 perceptual, 2 physical, else none
//    28 float  modifier_gain
//    32 float  modifier_offset
//    36 int32  modifier_ramp_ms
//   slot i at 40 + (i mod slot_count) * 24
//     0 int32  kind             ControlPointKind 1..4
//     4        (padding, not read)
//     8 int64  time_ms
//    16 float  value_a
//    20 float  value_b
#pragma once

#include <stdint.h>

namespace korvane::vibrator_chunking::ring {

inline constexpr uint32_t kMagic = 0x48415054;
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeaderSize = 40;
inline constexpr uint32_t kSlotSize = 24;
inline constexpr uint32_t kMinSlots = 2;
inline constexpr uint32_t kMaxSlots = 65536;
inline constexpr uint32_t kMinSize = kHeaderSize + kMinSlots * kSlotSize;  // 88
inline constexpr uint32_t kMaxSize = kHeaderSize + kMaxSlots * kSlotSize;  // 1,572,904

// Header word offsets.
inline constexpr uint32_t kWriteCount = 0;
inline constexpr uint32_t kReadCount = 4;
inline constexpr uint32_t kMagicOffset = 8;
inline constexpr uint32_t kVersionOffset = 12;
inline constexpr uint32_t kSlotCountOffset = 16;
inline constexpr uint32_t kModifierSeq = 20;
inline constexpr uint32_t kModifierKind = 24;
inline constexpr uint32_t kModifierGain = 28;
inline constexpr uint32_t kModifierOffset = 32;
inline constexpr uint32_t kModifierRampMs = 36;

// Field offsets inside a slot.
inline constexpr uint32_t kSlotKind = 0;
inline constexpr uint32_t kSlotTime = 8;
inline constexpr uint32_t kSlotValueA = 16;
inline constexpr uint32_t kSlotValueB = 20;

// Ring modes, fixed at creation.
enum class RingMode : uint32_t {
  kStreaming = 1,  // refilled continuously; running dry is an underrun
  kSeekable = 2,   // the whole effect is in the ring; seeking is allowed
};

}  // namespace korvane::vibrator_chunking::ring
