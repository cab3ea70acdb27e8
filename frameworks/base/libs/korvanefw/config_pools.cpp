#include "config_pools.h"

#include <string.h>

#include <algorithm>

namespace korvane {
namespace {

constexpr size_t kConfigSetReserveBytes = 32 * 1024;
constexpr uint32_t kConfigSetBuckets = 2048;
constexpr size_t kOverflowReserveBytes = 64 * 1024;
constexpr uint32_t kOverflowBuckets = 16384;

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
  const size_t width = mode == OverflowEncodingMode::kU32WithTypes ? 4 : kValueWidth[static_cast<int>(mode)];
  for (uint32_t v : values) {
    memcpy(p, &v, width);  // little endian: the low bytes first
    p += width;
  }
  if (mode == OverflowEncodingMode::kU32WithTypes) memcpy(p, types.data(), values.size());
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
  if (configs.size() >= 0x8000) {
    capacity_exceeded_ = true;
    return 0;
  }
  std::vector<uint16_t>& data = config_sets_.data();
  const size_t start = data.size();
  const uint32_t ordinal = config_sets_.runs();
  data.push_back(static_cast<uint16_t>(configs.size() | (sequential ? 0x8000 : 0)));
  data.push_back(static_cast<uint16_t>(flags));
  data.push_back(static_cast<uint16_t>(flags >> 16));
  data.insert(data.end(), configs.begin(), configs.end());
  if (!sequential) data.insert(data.end(), slots.begin(), slots.end());
  const uint32_t reference = static_cast<uint32_t>((start / 2) << 14) | (ordinal & 0x3FFF);
  const uint32_t result = config_sets_.CommitOrRollback(start, reference);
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
    for (uint32_t v : values) all |= v;
    if (all > 0xFFFFFF) {
      mode = OverflowEncodingMode::kU32;
    } else if (all > 0xFFFF) {
      mode = OverflowEncodingMode::kU24;
    }
  }
  std::vector<uint8_t>& data = overflow_.data();
  const size_t start = data.size();
  data.resize(start + MultiConfigOverflow::Size(mode, values.size()));
  MultiConfigOverflow::EncodeInto(data.data() + start, mode, reference, values, types);
  // Saturated, not truncated: a block beyond reach must trip the limit below.
  const auto quarter = static_cast<uint32_t>(std::min<uint64_t>(start / 4, UINT32_MAX));
  const uint32_t result = overflow_.CommitOrRollback(start, quarter);
  if (result > 0xFFFFF) capacity_exceeded_ = true;
  return {result, mode};
}

}  // namespace korvane
