// Turning one resource (a package chunk's type and entry index) into an
// entry record of the resource-table chunk: the value of its first
// configuration inline, the other configurations' values in a configuration
// set and an overflow block.
#pragma once

#include <stdint.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include "bag_encoding.h"
#include "bag_parse.h"
#include "config_pools.h"
#include "korvanefw/loaded_rtbl.h"

namespace korvane {

// In-memory record; the sort key first.
struct EntryRecord {
  uint32_t key;  // type id << 16 | entry index
  uint32_t value;
  uint32_t spec_flags;
  uint32_t config_or_overflow;  // configuration index, or overflow offset / 4
  uint32_t key_string;
  // Bits 0-7 data type or type class, 8 multi, 9-10 overflow mode, 11-16 the
  // first entry's flags 0 to 5, 17 and 18 the inline attribute bag marks,
  // 19 mixed value types.
  uint32_t bits;
};
static_assert(sizeof(EntryRecord) == 24);

inline constexpr uint32_t kRecordMulti = 1u << 8;
inline constexpr uint32_t kRecordMixedTypes = 1u << 19;
inline constexpr uint32_t kSpecFlagsNotPerConfig = (1u << 29) | (1u << 30);
// Data types an entry record can hold: 0-8, 16-18 and 28-31.
inline constexpr uint32_t kStorableTypes = 0xF00701FFu;
inline bool StorableType(uint8_t type) { return type < 32 && ((kStorableTypes >> type) & 1); }

struct PresentEntry {
  uint16_t ordinal;  // of the type chunk
  const ResTable_entry* entry;
};

struct ConfigSetLayout {
  uint16_t primary = 0;
  std::vector<uint16_t> order;     // configuration indices, the primary first
  std::vector<uint16_t> position;  // per type chunk: its place in `order`
  std::vector<int32_t> slots;      // initial slots: 0 for the primary, -1 else
  int64_t all_listed_flags = -1;   // cache for sequential sets of every config
  uint32_t all_listed_reference = 0;
  int64_t single_flags = -1;  // cache for one configuration with per-config flags
  uint32_t single_overflow = 0;
};

// The per-type preparation, reused while the type stays the same.
struct PrecomputedTypeSpec {
  const TypeSpec* spec = nullptr;
  bool index_built = false;
  std::vector<uint16_t> config_indices;  // per type chunk
  // Per type chunk: its offset table could be read. On a lazily loaded table
  // a chunk whose table fails verification is left out, in both modes.
  std::vector<uint8_t> readable;
  // Start of the type-spec-flag bytes known to be readable (a lazily loaded
  // table's verified window).
  const uint8_t* flags_window = nullptr;
  std::vector<uint32_t> first;           // entry index -> start in `present`; count + 1
  std::vector<PresentEntry> present;
  std::vector<ConfigSetLayout> layouts;

  ConfigSetLayout& GetOrBuildLayout(uint16_t primary);
};

enum class DedupPolicy { kByKey = 0, kNone = 1 };

class ResourceEncoder {
 public:
  // `readwrite_flags` answers whether flagged bag items may be kept at all.
  explicit ResourceEncoder(bool (*readwrite_flags)() = BagReadWriteFlags);

  // Prepares `type_index` (type id - 1) of `chunk`; null when the chunk has
  // no such type.
  const TypeSpec* EnsurePrecomputedTypeSpec(const LoadedPackage& chunk, size_t type_index,
                                            bool build_index);
  // Appends at most one record for the resource, from the type prepared
  // last.
  void ProcessSingleResource(const BndAssets& assets, const LoadedRtbl& table, uint8_t package_id,
                             bool single_chunk, uint8_t type_id, uint16_t entry_index,
                             DedupPolicy policy);

  void Reset();
  ConfigPools& pools() { return pools_; }
  const std::vector<EntryRecord>& records() const { return records_; }
  const DeduplicatedPool<uint8_t>& bag_pool() const { return bag_pool_; }

 private:
  struct Candidate {
    bool usable = false;
    uint32_t value = 0;
    uint8_t type = 0;
  };
  static constexpr size_t kBagReserveBytes = 64 * 1024;
  static constexpr uint32_t kBagBuckets = 8192;

  void Finish(EntryRecord* record, ConfigSetLayout& layout, uint32_t per_config_flags, bool mixed);
  // False when the record is complete (an inline attribute) or unusable.
  bool EncodeBags(const BndAssets& assets, EntryRecord* record, uint32_t per_config_flags);
  uint32_t StoreBag(const ParsedBag& bag, uint8_t type_class, BagFormat format);

  bool (*readwrite_flags_)();
  ConfigPools pools_;
  DeduplicatedPool<uint8_t> bag_pool_;
  std::vector<ParsedBag> bags_;
  std::vector<uint8_t> marks_;
  std::vector<uint8_t> bag_bytes_;
  std::vector<Candidate> candidates_;
  std::vector<EntryRecord> records_;
  std::unordered_set<uint32_t> processed_;
  PrecomputedTypeSpec type_;
  // Per-resource scratch.
  std::vector<PresentEntry> present_;
  std::vector<uint32_t> values_;
  std::vector<uint8_t> types_;
  std::vector<int32_t> slots_;
  std::vector<uint16_t> listed_configs_;
  std::vector<uint16_t> listed_slots_;
};

}  // namespace korvane
