// One validated map, and consistent reads of its entries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>

#include "cpumeter_common/abi.h"
#include "cpumeter_common/error.h"
#include "cpumeter_common/export.h"
#include "cpumeter_common/read_error.h"
#include "cpumeter_common/region.h"
#include "cpumeter_common/result.h"
#include "korvane-base/unique_fd.h"

namespace cpumeter_common {

// A mapped map whose header passed every check. The header values are copied
// once at open; only the words the client re-reads on request
// (read_header_u32/u64) come from shared memory later.
class CPUMETER_EXPORT CpuStatsMapReader {
 public:
  // Maps and validates a map holding entries of type E (abi::HashEntryUid or
  // abi::HashEntryPid). Owns `fd` in every case: a failure unmaps and closes.
  template <typename E>
  static Result<CpuStatsMapReader, Error> open(korvane::base::unique_fd fd);

  const abi::MapDimensions& dimensions() const { return dims_; }
  uint16_t num_clusters() const { return dims_.num_clusters; }
  uint16_t total_frequencies() const { return dims_.total_frequencies; }
  uint32_t capacity() const { return layout_.capacity; }
  uint32_t stride() const { return layout_.stride; }
  uint32_t generation() const { return generation_; }
  abi::MapType map_type() const { return map_type_; }
  size_t payload_words() const { return payload_words_; }
  const Mapping& mapping() const { return mapping_; }

  // The prefix of slot `index` (< capacity()).
  const uint8_t* slot(uint32_t index) const {
    return mapping_.data() + layout_.entries_offset + size_t{index} * layout_.stride;
  }

  // A header word as the writer holds it now.
  uint32_t read_header_u32(size_t offset) const;
  uint64_t read_header_u64(size_t offset) const;

 private:
  CpuStatsMapReader(Mapping mapping) : mapping_(std::move(mapping)) {}

  Mapping mapping_;
  abi::MapDimensions dims_;
  MapLayout layout_;
  uint32_t generation_ = 0;
  abi::MapType map_type_ = abi::MapType::Uid;
  size_t payload_words_ = 0;
};

struct CPUMETER_EXPORT SnapshotError {
  enum class Kind { BufferTooSmall, Torn };

  Kind kind = Kind::Torn;
  size_t required = 0;  // BufferTooSmall only: the word count that did not fit

  // "buffer is shorter than the map's dimension of 4 words",
  // "entry sequence was odd or changed during the copy".
  std::string text() const;

  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
};

// One consistent copy of an entry's prefix; its payload went straight into
// the caller's buffers.
struct Snapshot {
  uint32_t key = 0;
  uint32_t tgid = 0;  // 0 for UID entries
  uint32_t uid = 0;   // the key for UID entries
  // abi::LIVE for a state word of 1, abi::DEAD for any other non-empty value,
  // abi::EMPTY when the writer emptied the slot before the copy: its payload
  // is left-over memory, not an entity's counters.
  uint32_t state = 0;
  size_t cycles_copied = 0;
};

// One slot of a map of entry type E.
template <typename E>
class CPUMETER_EXPORT EntryView {
 public:
  EntryView(const CpuStatsMapReader& reader, uint32_t slot);
  EntryView(const uint8_t* prefix, size_t cycle_words, size_t frequency_words);

  // Copies the entry consistently: the cycle words to `cycles`, the UID
  // form's frequency-time words to `frequencies` (the process/thread form has
  // none). A destination too short fails before shared memory is read.
  Result<Snapshot, SnapshotError> snapshot_into(std::span<uint64_t> cycles,
                                                std::span<uint64_t> frequencies = {}) const;

 private:
  const uint8_t* prefix_;
  size_t cycle_words_;
  size_t frequency_words_;
};

extern template class EntryView<abi::HashEntryUid>;
extern template class EntryView<abi::HashEntryPid>;

// The slot a lookup of `key` settles on: the first live match in probe order,
// else the first dead one. Probing stops at an empty slot or after capacity
// slots; state words above 2 are stepped over.
template <typename E>
CPUMETER_EXPORT Result<uint32_t, ReadError> find_candidate(const CpuStatsMapReader& reader,
                                                           uint64_t widened_key, uint32_t key);

// Consistent copy of the candidate slot; NotFound when the writer emptied or
// reused it for another key meanwhile.
template <typename E>
CPUMETER_EXPORT Result<Snapshot, ReadError> snapshot_candidate(const CpuStatsMapReader& reader,
                                                               uint32_t slot, uint32_t key,
                                                               std::span<uint64_t> cycles,
                                                               std::span<uint64_t> frequencies);

// Hashed lookup and consistent copy: UID form.
CPUMETER_EXPORT Result<Snapshot, ReadError> key_snapshot_into(const CpuStatsMapReader& reader,
                                                              uint32_t uid,
                                                              std::span<uint64_t> cycles,
                                                              std::span<uint64_t> frequencies);
// Process/thread form.
CPUMETER_EXPORT Result<Snapshot, ReadError> key_snapshot_into(const CpuStatsMapReader& reader,
                                                              int32_t id,
                                                              std::span<uint64_t> cycles);

// 0 no entry, 1 a live entry, 2 only dead entries for `uid` in a UID map.
CPUMETER_EXPORT Result<uint32_t, ReadError> uid_state_probe(const CpuStatsMapReader& reader,
                                                            uint32_t uid);

}  // namespace cpumeter_common
