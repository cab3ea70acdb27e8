// Where each section of the resource-table chunk lies. The layout is worked
// out in 64-bit arithmetic from the sections' sizes before anything is
// written, so that a section that would not fit the format's 32-bit offsets
// skips the chunk instead of being written at a truncated offset.
//
//   header (80) | name NUL | key pool | entries, key indexes | configurations
//   | configuration sets | overflow | bags | string-pool descriptors
//   | type bounds | sub-package records, type table | overlayables | flags
//   | staged aliases | by-name map | dynamic packages
// Every section after the name starts on a multiple of 8 (the key indexes
// and the type table follow their records directly); absent optional
// sections have offset 0 and no bytes; gaps and the tail are zero.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

namespace korvane {

inline constexpr uint32_t kResourceCacheHeaderSize = 80;

// What each section holds, in bytes unless said otherwise.
struct PayloadSizes {
  uint64_t name_length = 0;  // without its NUL
  uint64_t key_pool = 0;
  uint64_t entries = 0;  // records
  uint64_t key_index_width = 2;
  uint64_t configs = 0;      // records
  uint64_t config_sets = 0;  // 16-bit elements
  uint64_t overflow = 0;
  uint64_t bag_pool = 0;
  uint64_t descriptors = 0;   // records
  uint64_t type_bounds = 0;   // records
  uint64_t sub_packages = 0;  // records (package chunks merged - 1)
  uint64_t overlayable = 0;
  uint64_t flags = 0;
  uint64_t staged = 0;
  uint64_t by_name = 0;
  uint64_t dynamic = 0;
};

// Start of each section; 0 for an absent optional one.
struct PayloadLayout {
  uint32_t key_pool = 0;
  uint32_t entries = 0;
  uint32_t key_index = 0;
  uint32_t configs = 0;
  uint32_t config_sets = 0;
  uint32_t overflow = 0;
  uint32_t bag_pool = 0;
  uint32_t descriptors = 0;
  uint32_t type_bounds = 0;
  uint32_t sub_packages = 0;
  uint32_t type_table = 0;
  uint32_t type_table_size = 0;
  uint32_t overlayable = 0;
  uint32_t flags = 0;
  uint32_t staged = 0;
  uint32_t by_name = 0;
  uint32_t dynamic = 0;
  uint32_t total = 0;
};

// The layout, or nothing with `*warning` set when a count, size or offset
// that the payload stores in 32 bits would not fit.
std::optional<PayloadLayout> LayoutPayload(const PayloadSizes& sizes, std::string* warning);

}  // namespace korvane
