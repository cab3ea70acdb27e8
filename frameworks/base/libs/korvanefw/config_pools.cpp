/*
 * Turns configurations, configuration sets and blocks of values into small numbers that stand for
 * them, storing equal ones once. Sets and blocks are first laid out in a scratch vector and then
 * committed to a deduplicating pool, which returns either the new reference or the one remembered
 * for an equal earlier run. A limit that is passed does not stop the call: it sets
 * capacity_exceeded_, which stays set until Reset, so results count only while that flag is clear.
 */
#include "config_pools.h"

#include <string.h>

#include <algorithm>

namespace korvane {
namespace {

constexpr size_t kConfigSetReserveBytes = 32 * 1024;
// Bucket counts must be powers of two. The pool doubles its table at 70% load: with 2048 buckets,
// the commit that follows 1433 stored runs triggers it.
constexpr uint32_t kConfigSetBuckets = 2048;
constexpr size_t kOverflowReserveBytes = 64 * 1024;
constexpr uint32_t kOverflowBuckets = 16384;

// Bytes per value, indexed by OverflowEncodingMode; the last is a 4-byte word plus its type byte.
// Three values in mode kU24 thus take 4 + 3 * 3 = 13 bytes.
constexpr size_t kValueWidth[] = {2, 3, 4, 5};

}  // namespace

size_t MultiConfigOverflow::Size(OverflowEncodingMode mode, size_t values) {
  return 4 + kValueWidth[static_cast<int>(mode)] * values;
}

void MultiConfigOverflow::EncodeInto(uint8_t* dest, OverflowEncodingMode mode, uint32_t reference,
                                     std::span<const uint32_t> values,
                                     std::span<const uint8_t> types) {
  memcpy(dest, &reference, 4);
  uint8_t* p = dest + 4;
  // Little endian: a narrow value is the low bytes of its word. One loop per
  // width, so each copy is a fixed-size store.
  switch (mode) {
    case OverflowEncodingMode::kU16:
      for (const uint32_t v : values) {
        const auto narrow = static_cast<uint16_t>(v);
        memcpy(p, &narrow, 2);
        p += 2;
      }
      break;
    case OverflowEncodingMode::kU24:
      for (const uint32_t v : values) {
        const auto low = static_cast<uint16_t>(v);
        memcpy(p, &low, 2);
        // For 0x123456 the bytes written are 56 34 12.
        p[2] = static_cast<uint8_t>(v >> 16);
        p += 3;
      }
      break;
    case OverflowEncodingMode::kU32:
    case OverflowEncodingMode::kU32WithTypes:
      if (!values.empty()) memcpy(p, values.data(), values.size() * 4);
      p += values.size() * 4;
      break;
  }
  if (mode == OverflowEncodingMode::kU32WithTypes && !values.empty()) {
    // The type bytes follow the last word, and `types` must hold at least one byte per value.
    memcpy(p, types.data(), values.size());
  }
}

ConfigPools::ConfigPools()
    : config_sets_(kConfigSetReserveBytes, kConfigSetBuckets),
      overflow_(kOverflowReserveBytes, kOverflowBuckets) {}

void ConfigPools::Reset() {
  configs_.clear();
  config_index_.clear();
  config_sets_.Clear();
  overflow_.Clear();
  capacity_exceeded_ = false;
}

uint16_t ConfigPools::GetOrAddConfig(const ResTable_config& config) {
  const uint32_t hash = HashBytes(&config, sizeof(config));
  auto [first, last] = config_index_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    // The hash only narrows the search; compare() decides, so colliding configurations keep
    // separate indices.
    if (configs_[it->second].compare(config) == 0) return it->second;
  }
  if (configs_.size() >= 0xFFFF) {
    capacity_exceeded_ = true;
    return 0;
  }
  const auto index = static_cast<uint16_t>(configs_.size());
  configs_.push_back(config);
  config_index_.emplace(hash, index);
  return index;
}

uint32_t ConfigPools::AddConfigSet(uint32_t flags, std::span<const uint16_t> configs,
                                   std::span<const uint16_t> slots, bool sequential) {
  // The count shares its element with the 0x8000 sequential bit, so it has to stay below that.
  if (configs.size() >= 0x8000) {
    capacity_exceeded_ = true;
    return 0;
  }
  const size_t start = config_sets_.size();
  const uint32_t ordinal = config_sets_.runs();
  const size_t n = configs.size();
  const size_t listed_slots = sequential ? 0 : slots.size();
  const size_t length = 3 + n + listed_slots;
  // The scratch only grows and may hold leftovers of a longer set, hence the explicit `length` in
  // the commit.
  if (set_scratch_.size() < length) set_scratch_.resize(length);
  uint16_t* set = set_scratch_.data();
  set[0] = static_cast<uint16_t>(n | (sequential ? 0x8000 : 0));
  set[1] = static_cast<uint16_t>(flags);
  set[2] = static_cast<uint16_t>(flags >> 16);
  if (n != 0) memcpy(set + 3, configs.data(), n * 2);
  if (listed_slots != 0) memcpy(set + 3 + n, slots.data(), listed_slots * 2);
  // The pool pads to 4 bytes, so `start` is even and halving loses nothing. A set at element 6
  // with ordinal 2 gets (3 << 14) | 2 = 0xC002.
  const uint32_t reference = static_cast<uint32_t>((start / 2) << 14) | (ordinal & 0x3FFF);
  const uint32_t result = config_sets_.CommitOrRollback({set, length}, reference);
  // Only a newly stored set is checked, since a duplicate returns its older reference. The ordinal
  // has 14 bits and start / 2 the other 18, which ends at start 0x80000.
  if (config_sets_.runs() != ordinal && (ordinal > 0x3FFF || start >= 0x80000)) {
    capacity_exceeded_ = true;  // the reference cannot hold this set
  }
  return result;
}

std::pair<uint32_t, OverflowEncodingMode> ConfigPools::AddOverflowBlock(
    uint32_t reference, std::span<const uint32_t> values, std::span<const uint8_t> types) {
  OverflowEncodingMode mode = OverflowEncodingMode::kU16;
  if (!types.empty()) {
    mode = OverflowEncodingMode::kU32WithTypes;
  } else {
    uint32_t all = 0;
    // The OR has the same top bit as the largest value, enough to pick a width: 0x10000 and 5 give
    // 0x10005, so kU24.
    for (uint32_t v : values) all |= v;
    if (all > 0xFFFFFF) {
      mode = OverflowEncodingMode::kU32;
    } else if (all > 0xFFFF) {
      mode = OverflowEncodingMode::kU24;
    }
  }
  const size_t start = overflow_.size();
  const size_t size = MultiConfigOverflow::Size(mode, values.size());
  if (block_scratch_.size() < size) block_scratch_.resize(size);
  MultiConfigOverflow::EncodeInto(block_scratch_.data(), mode, reference, values, types);
  // Saturated, not truncated: a block beyond reach must trip the limit below.
  const auto quarter = static_cast<uint32_t>(std::min<uint64_t>(start / 4, UINT32_MAX));
  const uint32_t result = overflow_.CommitOrRollback({block_scratch_.data(), size}, quarter);
  // Tests the returned offset, so a duplicate of a block within reach passes even when the pool's
  // end lies beyond it.
  if (result > 0xFFFFF) capacity_exceeded_ = true;
  return {result, mode};
}

}  // namespace korvane
