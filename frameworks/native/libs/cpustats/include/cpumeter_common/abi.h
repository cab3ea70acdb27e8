// The layout of a CPU statistics map as the service writes it: a 576-byte
// header, then `capacity` slots of `entry_stride_bytes` each. A slot is a
// 64-byte prefix (sequence word, key, state, ...) followed by u64 payload
// words. Everything is little-endian, which is also the only byte order this
// library is built for.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <bit>
#include <string>
#include <utility>

#include "cpumeter_common/export.h"
#include "cpumeter_common/result.h"
#include "cpumeter_common/shm.h"

static_assert(std::endian::native == std::endian::little, "the maps are little-endian");

namespace cpumeter_common::abi {

inline constexpr uint32_t MAGIC_VERSION = 0x43505301;
inline constexpr size_t HEADER_SIZE = 576;
inline constexpr size_t ENTRY_ALIGN = 64;
inline constexpr size_t ENTRY_PREFIX_SIZE = 64;
inline constexpr uint16_t MAX_CLUSTERS = 4;
inline constexpr uint16_t MAX_TOTAL_FREQUENCIES = 128;
inline constexpr uint64_t HASH_MULTIPLIER = 0x9e3779b97f4a7c15ULL;

// Byte offsets of the header fields the client reads.
namespace header {
inline constexpr size_t MAGIC_VERSION = 0;
inline constexpr size_t UID_MAP_INFO = 12;  // passed through, meaning is the writer's
inline constexpr size_t NUM_CLUSTERS = 16;
inline constexpr size_t TOTAL_FREQUENCIES = 18;
inline constexpr size_t CAPACITY = 24;
inline constexpr size_t ENTRY_STRIDE_BYTES = 28;
inline constexpr size_t MAP_TYPE_WORD = 32;
inline constexpr size_t GENERATION = 36;
inline constexpr size_t COMPLETE_UP_TO_NS = 40;
inline constexpr size_t FREQUENCIES_PER_CLUSTER = 48;
inline constexpr size_t FREQUENCIES_KHZ = 56;
}  // namespace header

// Offset of the sequence word in every entry prefix: odd while the writer is
// inside the entry.
inline constexpr size_t ENTRY_SEQUENCE = 0;
inline constexpr size_t ENTRY_KEY = 4;

inline constexpr size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

enum class MapType : uint32_t { Uid = 1, Process = 2, Thread = 3 };

// "Uid", "Process" or "Thread".
CPUMETER_EXPORT const char* map_type_name(MapType type);

// A map-type word outside 1 to 3.
struct CPUMETER_EXPORT InvalidMapType {
  uint32_t value;
  std::string text() const;        // "invalid map type 4"
  std::string debug_text() const;  // "InvalidMapType(4)"
};

CPUMETER_EXPORT Result<MapType, InvalidMapType> map_type_from_word(uint32_t word);

enum EntryState : uint32_t { EMPTY = 0, LIVE = 1, DEAD = 2 };

// A state word that is neither empty nor a readable entry.
struct CPUMETER_EXPORT InvalidEntryState {
  uint32_t value;
  std::string text() const;  // "invalid entry state 7"
};

// The 64-bit Fibonacci hash of a widened key, before masking.
inline constexpr uint32_t hash_key(uint64_t widened_key) {
  return static_cast<uint32_t>((widened_key * HASH_MULTIPLIER) >> 32);
}

// Keys are widened the way each map hashes them: uids with zeros, pids and
// tids with their sign, so uid 0xFFFFFFFF and pid -1 land on different slots.
inline constexpr uint64_t widen_uid(uint32_t uid) { return uid; }
inline constexpr uint64_t widen_pid(int32_t pid) {
  return static_cast<uint64_t>(static_cast<int64_t>(pid));
}

// The UID map's entry prefix.
struct CPUMETER_EXPORT HashEntryUid {
  static constexpr const char* TYPE_NAME = "cpumeter_common::abi::HashEntryUid";
  static constexpr size_t STATE = 8;
  static constexpr bool holds(MapType type) { return type == MapType::Uid; }
  static constexpr size_t expected_stride(uint16_t num_clusters, uint16_t total_frequencies) {
    return round_up(ENTRY_PREFIX_SIZE + 8 * (size_t{num_clusters} + total_frequencies), ENTRY_ALIGN);
  }
  static uint32_t key(const uint8_t* prefix) { return shm::load_u32(prefix, ENTRY_KEY); }
  static std::pair<uint32_t, uint32_t> tgid_and_uid(const uint8_t* prefix) {
    return {0, key(prefix)};
  }
};

// The process and thread maps' entry prefix.
struct CPUMETER_EXPORT HashEntryPid {
  static constexpr const char* TYPE_NAME = "cpumeter_common::abi::HashEntryPid";
  static constexpr size_t TGID = 8;
  static constexpr size_t UID = 12;
  static constexpr size_t STATE = 16;
  static constexpr bool holds(MapType type) {
    return type == MapType::Process || type == MapType::Thread;
  }
  static constexpr size_t expected_stride(uint16_t num_clusters, uint16_t /*total_frequencies*/) {
    return round_up(ENTRY_PREFIX_SIZE + 8 * size_t{num_clusters}, ENTRY_ALIGN);
  }
  static uint32_t key(const uint8_t* prefix) { return shm::load_u32(prefix, ENTRY_KEY); }
  static std::pair<uint32_t, uint32_t> tgid_and_uid(const uint8_t* prefix) {
    return {shm::load_u32(prefix, TGID), shm::load_u32(prefix, UID)};
  }
};

// The dimensions a header describes.
struct CPUMETER_EXPORT MapDimensions {
  uint16_t num_clusters = 0;
  uint16_t total_frequencies = 0;
  uint16_t frequencies_per_cluster[MAX_CLUSTERS] = {};
  uint32_t frequencies_khz[MAX_TOTAL_FREQUENCIES] = {};

  // Synthetic dimensions: f steps spread over n clusters (the first f mod n
  // clusters get one more), step i at (i + 1) * 100000 kHz.
  static MapDimensions for_test(uint16_t num_clusters, uint16_t total_frequencies);
};

}  // namespace cpumeter_common::abi
