/*
 * Packs ascending keys into one bounds record per type and adds a key pool index for types with
 * gaps. It walks the keys one type's run at a time and takes the smaller index form, the bitmap on
 * a tie. Keys must be strictly ascending with type ids from 1, since the run ends, the gap test
 * and the record slot depend on it.
 */
#include "type_bounds.h"

#include <string.h>

#include "byte_writer.h"

namespace korvane {
namespace {


// Four words give 40 bytes; five give 50, padded to 56.
size_t BitmapSize(uint32_t words) { return words == 1 ? 8 : (10 * size_t{words} + 7) & ~size_t{7}; }

}  // namespace

bool BuildTypeBounds(std::span<const uint32_t> keys, std::vector<CachedTypeBounds>* bounds,
                     std::vector<uint8_t>* key_pool) {
  bounds->clear();
  key_pool->clear();
  if (keys.empty()) return true;
  bounds->assign(keys.back() >> 16, kNoEntriesBounds);
  for (size_t first = 0; first < keys.size();) {
    const uint32_t type = keys[first] >> 16;
    size_t end = first;
    while (end < keys.size() && (keys[end] >> 16) == type) ++end;
    const size_t count = end - first;
    const uint32_t highest = keys[end - 1] & 0xFFFF;
    CachedTypeBounds& b = (*bounds)[type - 1];
    b.word0 = static_cast<uint32_t>(first);
    b.word1 = highest << 16;
    // Distinct ascending indices have no gaps exactly when their count is highest + 1.
    if (count != size_t{highest} + 1) {
      const uint32_t words = highest / 64 + 1;
      const bool bitmap = BitmapSize(words) <= 2 * count + 2;
      const size_t align = bitmap ? 8 : 2;
      key_pool->resize((key_pool->size() + align - 1) & ~(align - 1), 0);
      const size_t offset = key_pool->size();
      if (bitmap) {
        std::vector<uint64_t> bits(words, 0);
        for (size_t i = first; i < end; ++i) {
          const uint32_t e = keys[i] & 0xFFFF;
          bits[e / 64] |= uint64_t{1} << (e % 64);
        }
        key_pool->resize(offset + 8 * size_t{words});
        memcpy(key_pool->data() + offset, bits.data(), 8 * size_t{words});
        if (words > 1) {
          Put16(key_pool, static_cast<uint16_t>(count));
          uint32_t running = 0;
          // Stops before the last word; each value counts the entries in words 0 to w.
          for (uint32_t w = 0; w + 1 < words; ++w) {
            running += static_cast<uint32_t>(__builtin_popcountll(bits[w]));
            Put16(key_pool, static_cast<uint16_t>(running));
          }
        }
        key_pool->resize(offset + BitmapSize(words), 0);
      } else {
        Put16(key_pool, static_cast<uint16_t>(count));
        for (size_t i = first; i < end; ++i) Put16(key_pool, static_cast<uint16_t>(keys[i]));
      }
      // Offsets are even and, in an accepted pool, below 0x800000, so half fits 22 bits: 8 go
      // above the 24-bit record index, 14 into word1.
      const uint32_t half = static_cast<uint32_t>(offset / 2);
      b.word0 |= (half & 0xFF) << 24;
      b.word1 |= (bitmap ? 1u << 14 : 1u << 15) | ((half >> 8) & 0x3FFF);
      // On failure both outputs keep partial data.
      if (key_pool->size() >= kKeyPoolLimit) return false;
    }
    first = end;
  }
  return true;
}

}  // namespace korvane
