// The type bounds of the resource-table chunk: one 8-byte record per type id
// that locates the type's entry records and, for a type whose entry indices
// have gaps, an index of the present ones in the key pool.
//
//   no entries   FF FF FF 00 00 C0 FF FF
//   dense        w0 = first record; w1 = highest index << 16
//   sparse       w0 = first record | (key pool offset / 2 & 0xFF) << 24;
//                w1 = highest index << 16 | bit 15 (list) or bit 14 (bitmap)
//                     | (key pool offset / 2) >> 8
// A list index is u16 count, then the indices; a bitmap index is W 64-bit
// words (bit e%64 of word e/64 per present index e) and, when W > 1, the
// count and W - 1 running counts as u16, padded to 8 bytes.
#pragma once

#include <stdint.h>

#include <span>
#include <vector>

namespace korvane {

struct CachedTypeBounds {
  uint32_t word0;
  uint32_t word1;
};
static_assert(sizeof(CachedTypeBounds) == 8);

inline constexpr CachedTypeBounds kNoEntriesBounds{0x00FFFFFFu, 0xFFFFC000u};
inline constexpr size_t kKeyPoolLimit = 0x800000;

// Fills `bounds` (one record per type id 1 to the highest in `keys`) and
// `key_pool` from the entry records' keys (type id << 16 | entry index,
// ascending). False when the key pool reaches kKeyPoolLimit.
bool BuildTypeBounds(std::span<const uint32_t> keys, std::vector<CachedTypeBounds>* bounds,
                     std::vector<uint8_t>* key_pool);

}  // namespace korvane
