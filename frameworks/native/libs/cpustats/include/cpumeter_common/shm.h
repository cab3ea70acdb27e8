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

inline uint64_t load_u64(const uint8_t* base, size_t offset) {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(base + offset), __ATOMIC_RELAXED);
}

}  // namespace cpumeter_common::shm
