// Turning one resource (a package chunk's type and entry index) into an
// entry record of the resource-table chunk: the value of its first
// configuration inline, the other configurations' values in a configuration
// set and an overflow block.
#pragma once

#include <stdint.h>

#include <optional>
#include <span>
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
  // Per type chunk: its place in `order`; 0 for a chunk of the primary's
  // configuration. The other chunks' places ascend with their ordinals, so
  // configurations listed in type-chunk order are listed in layout order.
  std::vector<uint16_t> position;
  int64_t all_listed_flags = -1;   // cache for sequential sets of every config
  uint32_t all_listed_reference = 0;
  int64_t single_flags = -1;  // cache for one configuration with per-config flags
  uint32_t single_overflow = 0;
};

// The per-type preparation, reused while the type stays the same.
struct PrecomputedTypeSpec {
  const TypeSpec* spec = nullptr;
  // The entries are visited in ascending entry order (full mode): each type
  // chunk's offset table is then read in one forward pass.
  bool walk = false;
  std::vector<uint16_t> config_indices;  // per type chunk
  // The type chunks whose offset table could be read, in type-chunk order.
  // On a lazily loaded table a chunk whose table fails verification is left
  // out, in both modes.
  std::vector<uint16_t> readable;
  // Per type chunk, while walking: the position in a sparse offset table of
  // the first pair not yet passed.
  std::vector<uint32_t> cursor;
  // While walking, the present entries of a block of consecutive entry
  // indices [block_start, block_end), gathered one type chunk at a time so
  // that each chunk's entries are read in address order: row r (entry index
  // block_start + r) holds block_counts[r] records from r * readable.size().
  uint32_t block_start = 0, block_end = 0;
  std::vector<PresentEntry> block;
  std::vector<uint32_t> block_counts;
  // Start of the type-spec-flag bytes known to be readable (a lazily loaded
  // table's verified window).
  const uint8_t* flags_window = nullptr;
  std::vector<ConfigSetLayout> layouts;

  ConfigSetLayout& GetOrBuildLayout(uint16_t primary);
};

// Resource keys already encoded, for de-duplication: open addressing over
// one reused array, emptied in constant time by a generation number.
class KeySet {
 public:
  // False when `key` was there already.
  bool Insert(uint32_t key);
  void Clear();

 protected:
  void set_generation(uint32_t g) { generation_ = g; }

 private:
  struct Slot {
    uint32_t key;
    uint32_t generation;  // occupied when equal to the set's
  };
  void Grow();

  std::vector<Slot> slots_;
  size_t size_ = 0;
  uint32_t generation_ = 1;
};

enum class DedupPolicy { kByKey = 0, kNone = 1 };

class ResourceEncoder {
 public:
  // `readwrite_flags` answers whether flagged bag items may be kept at all.
  explicit ResourceEncoder(bool (*readwrite_flags)() = BagReadWriteFlags);

  // Prepares `type_index` (type id - 1) of `chunk`; null when the chunk has
  // no such type. With `walk`, the type's entries are about to be visited in
  // ascending order, and each type chunk's offset table is read in one pass;
  // without, each visit looks the entry up in each type chunk.
  const TypeSpec* EnsurePrecomputedTypeSpec(const LoadedPackage& chunk, size_t type_index,
                                            bool walk);
  // Appends at most one record for the resource, from the type prepared
  // last. While walking, visits out of order are still answered, at the cost
  // of a search in sparse tables.
  void ProcessSingleResource(const BndAssets& assets, const LoadedRtbl& table, uint8_t package_id,
                             bool single_chunk, uint8_t type_id, uint16_t entry_index,
                             DedupPolicy policy);

  void Reset();
  ConfigPools& pools() { return pools_; }
  // The records, in the order encoded; the chunk sorts them in place.
  std::vector<EntryRecord>& records() { return records_; }
  const std::vector<EntryRecord>& records() const { return records_; }
  const DeduplicatedPool<uint8_t>& bag_pool() const { return bag_pool_; }

 private:
  static constexpr size_t kBagReserveBytes = 64 * 1024;
  static constexpr uint32_t kBagBuckets = 8192;
  // A walk gathers blocks of at most kBlockRows entry indices and about
  // kBlockRecords present entries (64 KiB): small enough to stay in the
  // cache until encoded, large enough that each type chunk is read in long
  // runs.
  static constexpr size_t kBlockRecords = 4096;
  static constexpr size_t kBlockRows = 256;

  // Points `present_` at the type chunks that define `entry_index`; false
  // when none does.
  bool CollectPresent(const TypeSpec& spec, uint16_t entry_index);
  // Gathers the block of entry indices [start, end) of the walked type.
  void FillBlock(const TypeSpec& spec, uint32_t start, uint32_t end);
  // Starts the listing of a resource's configurations with its primary.
  void StartListing(uint16_t primary);
  // Lists the configuration of the type chunk `ordinal` (after the primary)
  // with `value` when `usable`, else with a placeholder.
  void List(const ConfigSetLayout& layout, uint16_t ordinal, bool usable, uint32_t value,
            uint8_t type);
  void Finish(EntryRecord* record, ConfigSetLayout& layout, uint32_t per_config_flags, bool mixed);
  // False when the record is complete (an inline attribute) or unusable.
  bool EncodeBags(const BndAssets& assets, EntryRecord* record, const ConfigSetLayout& layout,
                  uint32_t per_config_flags);
  uint32_t StoreBag(const ParsedBag& bag, uint8_t type_class, BagFormat format);

  bool (*readwrite_flags_)();
  ConfigPools pools_;
  DeduplicatedPool<uint8_t> bag_pool_;
  std::vector<ParsedBag> bags_;
  std::vector<uint8_t> marks_;
  std::vector<uint8_t> bag_bytes_;
  std::vector<EntryRecord> records_;
  KeySet processed_;
  PrecomputedTypeSpec type_;
  // Per-resource scratch: the present entries (in type-chunk order), then
  // the listed configurations, the primary first, and for the ones after it
  // their values, type bytes and slots. Sized once per type, filled by index.
  std::span<const PresentEntry> present_;
  std::vector<PresentEntry> looked_up_;  // holds `present_` when not walking
  std::vector<uint32_t> values_;
  std::vector<uint8_t> types_;
  std::vector<uint16_t> listed_configs_;
  std::vector<uint16_t> listed_slots_;
  size_t listed_ = 0;  // configurations listed, the primary included
  bool sequential_ = true;  // every listed configuration got its value
};

}  // namespace korvane
