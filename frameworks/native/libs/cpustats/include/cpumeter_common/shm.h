// Loads from the shared map. The writer changes the map while we read it, so
// every load is atomic (relaxed unless said otherwise); the mapping is
// read-only, so nothing here may ever store.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace cpumeter_common::shm {

inline uint32_t load_u32(const uint8_t* base, size_t offset) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(base + offset), __ATOMIC_RELAXED);
}

inline uint16_t load_u16(const uint8_t* base, size_t offset) {
  return __atomic_load_n(reinterpret_cast<const uint16_t*>(base + offset), __ATOMIC_RELAXED);
}

// A u64 word inside an entry, read under its sequence word.
inline uint64_t load_u64(const uint8_t* base, size_t offset) {
#if UINTPTR_MAX > 0xFFFFFFFFu
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(base + offset), __ATOMIC_RELAXED);
#else
  // 32-bit targets may lower an 8-byte atomic load to a locked cmpxchg8b (or
  // a library call doing one), which faults on a read-only mapping. Two
  // halves are enough here: the sequence word rejects a torn pair.
  const uint32_t lo = load_u32(base, offset);
  const uint32_t hi = load_u32(base, offset + 4);
  return uint64_t{hi} << 32 | lo;
#endif
}

// A u64 header word read outside any sequence word. On 32-bit targets the
// halves are re-read until the high half holds still, so a counter that
// carries into its high half between the two loads is not seen torn.
inline uint64_t load_u64_untorn(const uint8_t* base, size_t offset) {
#if UINTPTR_MAX > 0xFFFFFFFFu
  return load_u64(base, offset);
#else
  uint32_t hi = load_u32(base, offset + 4);
  for (int attempt = 0;; ++attempt) {
    const uint32_t lo = load_u32(base, offset);
    const uint32_t hi_again = load_u32(base, offset + 4);
    if (hi_again == hi || attempt == 16) return uint64_t{hi_again} << 32 | lo;
    hi = hi_again;
  }
#endif
}

}  // namespace cpumeter_common::shm
