// The configuration side of the resource-table chunk: the table of distinct
// configurations, the configuration-set pool and the overflow pool.
//
// Configuration set (16-bit elements, starting on a 4-byte boundary):
//   n | 0x8000 when the slots are sequential and omitted
//   the configuration-dependent type-spec flags, low half first
//   n configuration indices, the primary first
//   n value slots (only when not sequential)
// Its reference: (start element / 2) << 14 | the set's ordinal.
//
// Overflow block (bytes, starting on a 4-byte boundary): the set reference,
// then the values as u16 (mode 0), 3-byte (mode 1) or u32 (mode 2) integers,
// or as u32 followed by one data-type byte each (mode 3, mixed types).
#pragma once

#include <stdint.h>

#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "deduplicated_pool.h"
#include "korvanefw/res_types.h"

namespace korvane {

enum class OverflowEncodingMode : uint8_t { kU16 = 0, kU24 = 1, kU32 = 2, kU32WithTypes = 3 };

struct MultiConfigOverflow {
  static size_t Size(OverflowEncodingMode mode, size_t values);
  // Writes the block of `values` (and, in mode 3, `types`) into `dest`,
  // which holds Size(mode, values.size()) bytes.
  static void EncodeInto(uint8_t* dest, OverflowEncodingMode mode, uint32_t reference,
                         std::span<const uint32_t> values, std::span<const uint8_t> types);
};

class ConfigPools {
 public:
  ConfigPools();

  // The index of `config`, registered when no equal one is; 0 with the
  // capacity flag set beyond 65535 configurations.
  uint16_t GetOrAddConfig(const ResTable_config& config);
  // The reference of the set; 0 with the capacity flag set for 32768 or more
  // configurations.
  uint32_t AddConfigSet(uint32_t flags, std::span<const uint16_t> configs,
                        std::span<const uint16_t> slots, bool sequential);
  // The block's offset / 4 and its mode.
  std::pair<uint32_t, OverflowEncodingMode> AddOverflowBlock(uint32_t reference,
                                                             std::span<const uint32_t> values,
                                                             std::span<const uint8_t> types);
  // Empties everything, keeping the reserved memory.
  void Reset();

  bool capacity_exceeded() const { return capacity_exceeded_; }
  void set_capacity_exceeded() { capacity_exceeded_ = true; }
  const std::vector<ResTable_config>& configs() const { return configs_; }
  const DeduplicatedPool<uint16_t>& config_sets() const { return config_sets_; }
  const DeduplicatedPool<uint8_t>& overflow() const { return overflow_; }

 private:
  std::vector<ResTable_config> configs_;
  std::unordered_multimap<uint32_t, uint16_t> config_index_;  // hash -> index
  DeduplicatedPool<uint16_t> config_sets_;
  DeduplicatedPool<uint8_t> overflow_;
  // Candidates are built here and copied into a pool only when new.
  std::vector<uint16_t> set_scratch_;
  std::vector<uint8_t> block_scratch_;
  bool capacity_exceeded_ = false;
};

}  // namespace korvane
