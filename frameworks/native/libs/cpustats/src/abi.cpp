/*
 * Turns raw map words into names, error texts and a checked type, and builds evenly split
 * dimensions from two counts.
 */
#include "cpumeter_common/abi.h"

#include <algorithm>

#include "korvane-format/format.h"

namespace cpumeter_common::abi {

using korvane::fmt::format;

const char* map_type_name(MapType type) {
  switch (type) {
    case MapType::Uid: return "Uid";
    case MapType::Process: return "Process";
    case MapType::Thread: return "Thread";
  }
  return "?";
}

std::string InvalidMapType::text() const { return format("invalid map type {}", value); }
std::string InvalidMapType::debug_text() const { return format("InvalidMapType({})", value); }

Result<MapType, InvalidMapType> map_type_from_word(uint32_t word) {
  // The range check has to come before the cast: 0 or 4 comes back as an error that carries the
  // raw word.
  if (word < 1 || word > 3) return Err(InvalidMapType{word});
  return static_cast<MapType>(word);
}

std::string InvalidEntryState::text() const { return format("invalid entry state {}", value); }

MapDimensions MapDimensions::for_test(uint16_t num_clusters, uint16_t total_frequencies) {
  MapDimensions d;
  d.num_clusters = num_clusters;
  d.total_frequencies = total_frequencies;
  if (num_clusters != 0) {
    const uint16_t clusters = std::min<uint16_t>(num_clusters, MAX_CLUSTERS);
    for (uint16_t c = 0; c < clusters; ++c) {
      // The remainder goes to the first clusters, one each: 8 frequencies over 3 clusters give 3,
      // 3, 2.
      d.frequencies_per_cluster[c] = static_cast<uint16_t>(
          total_frequencies / num_clusters + (c < total_frequencies % num_clusters ? 1 : 0));
    }
  }
  const uint16_t steps = std::min<uint16_t>(total_frequencies, MAX_TOTAL_FREQUENCIES);
  // Values rise by 100000 from 100000, and the clamp above keeps the writes inside the table.
  for (uint16_t i = 0; i < steps; ++i) d.frequencies_khz[i] = (i + 1u) * 100000u;
  return d;
}

}  // namespace cpumeter_common::abi
