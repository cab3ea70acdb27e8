// The scratch state of building one resource-table chunk. One builder lives
// in each batch worker's operation context and is reset for every package,
// so its reserved pools and bucket tables are allocated once per batch.
#pragma once

#include <stdint.h>

#include <array>
#include <vector>

#include "entry_records.h"
#include "resource_entries.h"
#include "type_bounds.h"

namespace korvane {

struct SubPackageRecord {
  uint16_t type_names;  // string-pool descriptor indices, 0xFFFF: none
  uint16_t keys;
  uint8_t type_id_offset;
  uint8_t zero[3];
};
static_assert(sizeof(SubPackageRecord) == 8);

struct CacheBuilder {
  ResourceEncoder encoder;
  StringPoolDescriptors descriptors;
  std::vector<uint32_t> keys;
  std::vector<CachedTypeBounds> bounds;
  std::vector<uint8_t> key_pool;
  std::vector<uint8_t> key_index;
  std::vector<uint8_t> overlayable, flags, staged, by_name, dynamic;
  uint16_t non_mipmap_configs = 0;
  bool capacity_exceeded = false;
  std::vector<SubPackageRecord> sub_packages;
  std::array<uint8_t, 255> type_to_sub_package{};

  void Reset() {
    encoder.Reset();
    descriptors.Clear();
    keys.clear();
    bounds.clear();
    key_pool.clear();
    key_index.clear();
    for (auto* v : {&overlayable, &flags, &staged, &by_name, &dynamic}) v->clear();
    non_mipmap_configs = 0;
    capacity_exceeded = false;
    sub_packages.clear();
    type_to_sub_package.fill(0);
  }
};

}  // namespace korvane
