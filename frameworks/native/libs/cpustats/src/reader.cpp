/*
 * Opens a statistics map from a descriptor and copies single entries out of it while a writer may
 * still be changing them. Opening maps the memory, loads the header into the reader and then
 * checks the loaded values, so later code works from kept dimensions and not from the shared
 * header. A lookup by key takes two steps: a probe yields a candidate slot, then that slot is
 * copied with the key handed along again. Outcomes are split into not found, contended and buffer
 * too small, so that a caller can tell an absent key from one caught in mid-write.
 */
#include "cpumeter_common/reader.h"

#include <string.h>

#include <tuple>
#include <type_traits>

#include "cpumeter_common/seqlock.h"
#include "read_path.h"
#include "korvane-format/format.h"
#include "cpumeter_common/shm.h"

namespace cpumeter_common {

using abi::HashEntryPid;
using abi::HashEntryUid;
using korvane::base::unique_fd;
using korvane::fmt::format;

// Each header field is loaded once into a local or into the reader before any of them is checked.
// The mapping is shared, so checking one load and using another could act on a value that never
// passed. E fixes the entry layout, and the map's type has to agree with it.
template <typename E>
Result<CpuStatsMapReader, Error> CpuStatsMapReader::open(unique_fd fd) {
  auto mapping = Mapping::open_readonly(std::move(fd));
  if (!mapping.ok()) return Err(mapping.take_error());
  // This has to come before the header loads, which would otherwise reach past the end of a short
  // mapping. Room for the slots is checked later by MapLayout::validate, once stride and capacity
  // are known.
  if (mapping->size() < abi::HEADER_SIZE) {
    return Err(
        Error::Msg(format("{}-byte mapping is smaller than the map header", mapping->size())));
  }

  // From here on a failure destroys `reader`, which unmaps and closes.
  CpuStatsMapReader reader(std::move(mapping).value());
  const uint8_t* h = reader.mapping_.data();
  abi::MapDimensions& d = reader.dims_;
  const uint32_t magic = shm::load_u32(h, abi::header::MAGIC_VERSION);
  const uint32_t type_word = shm::load_u32(h, abi::header::MAP_TYPE_WORD);
  d.num_clusters = shm::load_u16(h, abi::header::NUM_CLUSTERS);
  d.total_frequencies = shm::load_u16(h, abi::header::TOTAL_FREQUENCIES);
  // The cluster and frequency arrays are loaded in full, bounded by the constants, because the
  // counts in the header have not been checked yet.
  for (size_t c = 0; c < abi::MAX_CLUSTERS; ++c) {
    d.frequencies_per_cluster[c] = shm::load_u16(h, abi::header::FREQUENCIES_PER_CLUSTER + 2 * c);
  }
  for (size_t i = 0; i < abi::MAX_TOTAL_FREQUENCIES; ++i) {
    d.frequencies_khz[i] = shm::load_u32(h, abi::header::FREQUENCIES_KHZ + 4 * i);
  }
  const uint32_t capacity = shm::load_u32(h, abi::header::CAPACITY);
  const uint32_t stride = shm::load_u32(h, abi::header::ENTRY_STRIDE_BYTES);
  // This is the generation as of opening; it is not refreshed when the header word changes
  // afterwards.
  reader.generation_ = shm::load_u32(h, abi::header::GENERATION);

  if (magic != abi::MAGIC_VERSION) {
    return Err(Error::Msg("unexpected magic_version 0x" + format("{:x}", magic)));
  }
  auto type = abi::map_type_from_word(type_word);
  if (!type.ok()) return Err(Error::Msg(type.error().text()));
  reader.map_type_ = *type;
  // A known map type can still belong to the other entry layout. Reading it as E would use the
  // wrong state offset and the wrong payload length.
  if (!E::holds(*type)) {
    return Err(Error::Msg(format("map type {} does not hold this entry type: {}",
                                 abi::map_type_name(*type), E::TYPE_NAME)));
  }
  if (d.num_clusters == 0) return Err(Error::Msg("num_clusters is 0"));
  // Must precede the summing loop below, which indexes a MAX_CLUSTERS array up to num_clusters.
  if (d.num_clusters > abi::MAX_CLUSTERS) {
    return Err(Error::Msg(format("num_clusters {} exceeds MAX_CLUSTERS", d.num_clusters)));
  }
  if (d.total_frequencies > abi::MAX_TOTAL_FREQUENCIES) {
    return Err(Error::Msg(
        format("total_frequencies {} exceeds MAX_TOTAL_FREQUENCIES", d.total_frequencies)));
  }
  // Summed in 32 bits so that adding the 16-bit counts does not wrap at 65536. Clusters with 3 and
  // 5 steps need a total of exactly 8.
  uint32_t sum = 0;
  for (size_t c = 0; c < d.num_clusters; ++c) sum += d.frequencies_per_cluster[c];
  if (sum != d.total_frequencies) {
    return Err(Error::Msg(format("frequencies_per_cluster sums to {}, not total_frequencies {}",
                                 sum, d.total_frequencies)));
  }
  // Equality is required, not just enough room: the word counts used for copying come from the
  // dimensions, so another stride means the writer laid its entries out differently.
  const size_t expected = E::expected_stride(d.num_clusters, d.total_frequencies);
  if (stride != expected) {
    return Err(Error::Msg(
        format("entry_stride_bytes {} does not match the writer's {}", stride, expected)));
  }
  auto layout = MapLayout::validate(abi::HEADER_SIZE, stride, capacity, reader.mapping_.size());
  if (!layout.ok()) return Err(layout.take_error());
  reader.layout_ = *layout;
  // A UID entry holds cycles per cluster and then times per frequency, a process or thread entry
  // just the cycles. With 2 clusters and 6 frequencies that makes 8 words or 2.
  reader.payload_words_ = size_t{d.num_clusters} +
                          (std::is_same_v<E, HashEntryUid> ? d.total_frequencies : 0);
  return reader;
}

// The template body lives in this source file, so other files can link against just the entry
// types instantiated here.
template Result<CpuStatsMapReader, Error> CpuStatsMapReader::open<HashEntryUid>(unique_fd);
template Result<CpuStatsMapReader, Error> CpuStatsMapReader::open<HashEntryPid>(unique_fd);

// Goes to the shared mapping on every call, so it sees header words the writer changed after
// opening. The offset is not checked here; the caller has to keep it inside the header.
uint32_t CpuStatsMapReader::read_header_u32(size_t offset) const {
  return shm::load_u32(mapping_.data(), offset);
}

uint64_t CpuStatsMapReader::read_header_u64(size_t offset) const {
  return shm::load_u64_untorn(mapping_.data(), offset);
}

// ---- consistent copies ----

namespace {

// The stored state word passes through snapshot_state before it goes out. The word count covers
// the cycles alone; frequency words are not included.
Snapshot to_snapshot(const read_path::Prefix& prefix, size_t cycle_words) {
  return Snapshot{prefix.key, prefix.tgid, prefix.uid, read_path::snapshot_state(prefix.state_word),
                  cycle_words};
}

}  // namespace

// An entry without frequencies gets a count of 0, so an empty frequencies span passes the size
// check in snapshot_into.
template <typename E>
EntryView<E>::EntryView(const CpuStatsMapReader& reader, uint32_t slot)
    : EntryView(reader.slot(slot), reader.num_clusters(),
                std::is_same_v<E, HashEntryUid> ? reader.total_frequencies() : 0) {}

// Keeps a bare pointer into the mapping and owns nothing, so the view must not outlive the
// reader's mapping.
template <typename E>
EntryView<E>::EntryView(const uint8_t* prefix, size_t cycle_words, size_t frequency_words)
    : prefix_(prefix), cycle_words_(cycle_words), frequency_words_(frequency_words) {}

// Compares no key: whatever entry occupies the slot is returned with its own key in the snapshot.
// A caller after one particular key has to compare it or use snapshot_candidate.
template <typename E>
Result<Snapshot, SnapshotError> EntryView<E>::snapshot_into(std::span<uint64_t> cycles,
                                                            std::span<uint64_t> frequencies) const {
  using Kind = SnapshotError::Kind;
  // Both sizes are checked before the copy starts, so a refusal leaves both buffers untouched. The
  // error carries the words needed by the buffer that failed, cycles first.
  if (cycles.size() < cycle_words_) return Err(SnapshotError{Kind::BufferTooSmall, cycle_words_});
  if (frequencies.size() < frequency_words_) {
    return Err(SnapshotError{Kind::BufferTooSmall, frequency_words_});
  }
  read_path::Prefix prefix;
  if (!read_path::copy_entry<E>(prefix_, cycles.data(), cycle_words_, frequencies.data(),
                                frequency_words_, &prefix)) {
    return Err(SnapshotError{Kind::Torn, 0});
  }
  return to_snapshot(prefix, cycle_words_);
}

template class EntryView<HashEntryUid>;
template class EntryView<HashEntryPid>;

// ---- lookups ----

template <typename E>
Result<uint32_t, ReadError> find_candidate(const CpuStatsMapReader& reader, uint64_t widened_key,
                                           uint32_t key) {
  // The slot goes out as an index, and it is just a candidate: the writer may reuse it before it
  // is copied.
  uint32_t slot = 0;
  if (read_path::find_candidate<E>(reader, widened_key, key, &slot) == nullptr) {
    return Err(ReadError::not_found());
  }
  return slot;
}

// Second step of a lookup. The key is passed again because the slot may have changed hands since
// the probe; that is why a copy can still end in not found.
template <typename E>
Result<Snapshot, ReadError> snapshot_candidate(const CpuStatsMapReader& reader, uint32_t slot,
                                               uint32_t key, std::span<uint64_t> cycles,
                                               std::span<uint64_t> frequencies) {
  const size_t cycle_words = reader.num_clusters();
  const size_t frequency_words = std::is_same_v<E, HashEntryUid> ? reader.total_frequencies() : 0;
  if (cycles.size() < cycle_words) return Err(ReadError::buffer_too_small(cycle_words));
  if (frequencies.size() < frequency_words) {
    return Err(ReadError::buffer_too_small(frequency_words));
  }
  read_path::Prefix prefix;
  switch (read_path::copy_candidate<E>(reader.slot(slot), key, cycles.data(), cycle_words,
                                       frequencies.data(), frequency_words, &prefix)) {
    case read_path::Lookup::Found:
      return to_snapshot(prefix, cycle_words);
    case read_path::Lookup::NotFound:
      return Err(ReadError::not_found());
    // Leaves the switch for the return below it, which also gives the function a return on the
    // path after the switch.
    case read_path::Lookup::Contended:
      break;
  }
  return Err(ReadError::contended());
}

template Result<uint32_t, ReadError> find_candidate<HashEntryUid>(const CpuStatsMapReader&,
                                                                  uint64_t, uint32_t);
template Result<uint32_t, ReadError> find_candidate<HashEntryPid>(const CpuStatsMapReader&,
                                                                  uint64_t, uint32_t);
template Result<Snapshot, ReadError> snapshot_candidate<HashEntryUid>(
    const CpuStatsMapReader&, uint32_t, uint32_t, std::span<uint64_t>, std::span<uint64_t>);
template Result<Snapshot, ReadError> snapshot_candidate<HashEntryPid>(
    const CpuStatsMapReader&, uint32_t, uint32_t, std::span<uint64_t>, std::span<uint64_t>);

namespace {

template <typename E>
Result<Snapshot, ReadError> lookup(const CpuStatsMapReader& reader, uint64_t widened_key,
                                   uint32_t key, std::span<uint64_t> cycles,
                                   std::span<uint64_t> frequencies) {
  auto slot = find_candidate<E>(reader, widened_key, key);
  if (!slot.ok()) return Err(slot.error());
  return snapshot_candidate<E>(reader, *slot, key, cycles, frequencies);
}

}  // namespace

Result<Snapshot, ReadError> key_snapshot_into(const CpuStatsMapReader& reader, uint32_t uid,
                                              std::span<uint64_t> cycles,
                                              std::span<uint64_t> frequencies) {
  return lookup<HashEntryUid>(reader, abi::widen_uid(uid), uid, cycles, frequencies);
}

// The key is compared as its 32-bit pattern, so id -5 is looked up as 0xFFFFFFFB. The empty
// frequencies span is enough because these entries have no frequency words.
Result<Snapshot, ReadError> key_snapshot_into(const CpuStatsMapReader& reader, int32_t id,
                                              std::span<uint64_t> cycles) {
  return lookup<HashEntryPid>(reader, abi::widen_pid(id), static_cast<uint32_t>(id), cycles, {});
}

// A UID can have several entries on its probe path, for instance a dead one followed by a live
// one. The first live entry settles the answer; a dead one is remembered while the probe goes on.
// With neither, the result stays 0.
Result<uint32_t, ReadError> uid_state_probe(const CpuStatsMapReader& reader, uint32_t uid) {
  uint32_t result = 0;
  bool contended = false;
  read_path::probe<HashEntryUid>(
      reader, abi::widen_uid(uid), uid, [&](uint32_t, const uint8_t* prefix, uint32_t) {
        uint32_t state = 0;
        uint32_t key = 0;
        // State and key are read inside one sequence read, so that they come from the same version
        // of the entry.
        if (!seqlock_read(reinterpret_cast<const uint32_t*>(prefix + abi::ENTRY_SEQUENCE), [&] {
              state = shm::load_u32(prefix, HashEntryUid::STATE);
              key = HashEntryUid::key(prefix);
            })) {
          // The unreadable entry could be the live one for this UID, so the probe stops instead of
          // skipping it.
          contended = true;
          return false;
        }
        // Different keys can share a probe path, so a mismatch just moves on to the next slot.
        if (key != uid) return true;
        if (state == abi::LIVE) {
          result = abi::LIVE;
          return false;
        }
        if (state == abi::DEAD) result = abi::DEAD;
        return true;
      });
  // Checked before the result is used: a dead entry seen earlier does not count once a later one
  // could not be read.
  if (contended) return Err(ReadError::contended());
  return result;
}

}  // namespace cpumeter_common
