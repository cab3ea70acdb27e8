/*
 * Opens three maps as one matching set and answers reads from them into buffers the caller owns.
 * Single-key and batch reads hash the id, probe for a candidate slot and copy it under its
 * sequence word; sweeps walk the slots in order and need no probe. Each entry is consistent by
 * itself, but a batch or sweep is not one snapshot of the whole map. A buffer that is too small or
 * a spent retry budget comes back as an error, and the buffer may by then be partly written.
 */
#include "cpumeter_common/client.h"

#include <stdint.h>

#include <algorithm>
#include <type_traits>

#include "korvane-format/format.h"
#include "cpumeter_common/shm.h"
#include "read_path.h"

namespace cpumeter_common {

using abi::HashEntryPid;
using abi::HashEntryUid;
using abi::MapType;
using korvane::base::unique_fd;
using korvane::fmt::format;

namespace {

// capacity * record width + 2: the most a sweep can need, saturated so a
// 32-bit size_t reports "as much as there is" rather than a wrapped value.
size_t sweep_need(uint32_t capacity, size_t record_words) {
  // Widening capacity first makes the product 64-bit. The 2 covers the count and width words ahead
  // of the records: 1024 slots of 8 words need 8194.
  const uint64_t need = uint64_t{capacity} * record_words + 2;
  return need > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(need);
}

Error mismatch(const char* which, const char* field, uint32_t value, uint32_t uid_value) {
  return Error::Msg(
      format("{} map {} {} differs from the UID map's {}", which, field, value, uid_value));
}

}  // namespace

Result<CpuStatsSharedMap, Error> CpuStatsSharedMap::open(unique_fd uid_map, unique_fd process_map,
                                                         unique_fd thread_map) {
  // Each reader owns its descriptor from its open on; the ones not yet handed
  // over are closed here before a failure is returned.
  auto uid = CpuStatsMapReader::open<HashEntryUid>(std::move(uid_map));
  if (!uid.ok()) {
    process_map.reset();
    thread_map.reset();
    return Err(uid.take_error());
  }
  auto process = CpuStatsMapReader::open<HashEntryPid>(std::move(process_map));
  if (!process.ok()) {
    thread_map.reset();
    return Err(process.take_error());
  }
  auto thread = CpuStatsMapReader::open<HashEntryPid>(std::move(thread_map));
  if (!thread.ok()) return Err(thread.take_error());

  // Process and thread maps are opened with the same entry type, so that type cannot tell them
  // apart; descriptors passed in swapped order are caught here.
  if (process->map_type() != MapType::Process) {
    return Err(Error::Msg(
        format("process slot holds {}, not Process map", abi::map_type_name(process->map_type()))));
  }
  if (thread->map_type() != MapType::Thread) {
    return Err(Error::Msg(
        format("thread slot holds {}, not Thread map", abi::map_type_name(thread->map_type()))));
  }
  // Both readers are compared with the UID map, so passing means that all three agree on
  // generation and cluster count.
  for (auto [which, reader] : {std::pair{"process", &*process}, std::pair{"thread", &*thread}}) {
    if (reader->generation() != uid->generation()) {
      return Err(mismatch(which, "generation", reader->generation(), uid->generation()));
    }
    if (reader->num_clusters() != uid->num_clusters()) {
      return Err(mismatch(which, "num_clusters", reader->num_clusters(), uid->num_clusters()));
    }
  }
  // The readers are moved out last because the checks above still look into the results.
  return CpuStatsSharedMap(std::move(uid).value(), std::move(process).value(),
                           std::move(thread).value());
}

uint64_t CpuStatsSharedMap::uid_map_info() const {
  // Bits 0 to 31 hold the header word, the cluster count starts at bit 32 and the frequency total
  // at bit 48. Each part is widened before its shift, since a 32-bit shift by 32 is undefined.
  // Header word 5 with 2 clusters and 20 frequencies gives 0x0014000200000005.
  return uint64_t{uid_.read_header_u32(abi::header::UID_MAP_INFO)} |
         uint64_t{uid_.num_clusters()} << 32 | uint64_t{uid_.total_frequencies()} << 48;
}

uint64_t CpuStatsSharedMap::complete_up_to_ns() const {
  // The map that is furthest behind decides: 900, 1000 and 950 give 900. The three words are
  // loaded one after another, not as one snapshot.
  return std::min({uid_.read_header_u64(abi::header::COMPLETE_UP_TO_NS),
                   process_.read_header_u64(abi::header::COMPLETE_UP_TO_NS),
                   thread_.read_header_u64(abi::header::COMPLETE_UP_TO_NS)});
}

// ---- single keys ----

namespace {

using read_path::Lookup;

// Call this only for an outcome other than Found, which would come out as contended.
ReadError lookup_error(Lookup outcome) {
  return outcome == Lookup::NotFound ? ReadError::not_found() : ReadError::contended();
}

// The result type follows from what `make` returns, so one read body serves both EntryRead and
// CyclesRead.
template <typename Make>
using PidRead = Result<std::invoke_result_t<Make, size_t, const read_path::Prefix&>, ReadError>;

template <typename Make>
CPUMETER_HOT PidRead<Make> pid_result(const read_path::Prefix& prefix, uint32_t key, size_t words,
                                      Make make) {
  // The copy has already filled the caller's cycle buffer by now, so after not_found its contents
  // belong to no entry the caller asked for.
  if (read_path::copied_outcome(prefix, key) != Lookup::Found) return Err(ReadError::not_found());
  return make(words, prefix);
}

// The rest of a pid-keyed read whose first copy attempt failed (the writer was
// in the entry), out of line: read_pid then holds no retry loop and keeps
// fewer values alive on its hot path.
template <typename Make, size_t n>
[[gnu::noinline, gnu::cold]] PidRead<Make> read_pid_retry(const uint8_t* candidate, uint32_t key,
                                                          uint64_t* cycles, read_path::Words<n> words,
                                                          SeqlockAttempt first, Make make) {
  // The closure is rebuilt around a local prefix, so the hot path need not pass the address of its
  // own.
  read_path::Prefix prefix;
  auto read = read_path::entry_read<HashEntryPid>(candidate, cycles, words, nullptr, 0, &prefix);
  SchedYield yield;
  // `first` counts as attempt 1 and decides whether attempt 2 yields beforehand, so both paths
  // together stay within one retry budget.
  if (!seqlock_retry(read_path::sequence_of(candidate), read, yield, first)) {
    return Err(ReadError::contended());
  }
  return pid_result(prefix, key, words, make);
}

// One process or thread entry: its cycle words into `cycles`, then `make`
// forms the read's result from the word count and the entry's prefix. Every
// pid-keyed read is this, inlined.
template <typename Make>
CPUMETER_HOT PidRead<Make> read_pid(const CpuStatsMapReader& reader, int32_t id,
                                    std::span<uint64_t> cycles, Make make) {
  const size_t words = reader.num_clusters();
  // The copy below has a fixed width and does not look at the span's size, so this check is what
  // keeps it in bounds.
  if (cycles.size() < words) return Err(ReadError::buffer_too_small(words));
  // Each cluster count instantiates the lambda anew; the spelled-out return type lets the error
  // and success returns share one type.
  return read_path::with_cluster_words(words, [&](auto n) CPUMETER_HOT_LAMBDA -> PidRead<Make> {
    // The stored key is compared as an unsigned word, so id -1 is matched as 0xFFFFFFFF. The hash
    // takes the separately widened id.
    const uint32_t key = static_cast<uint32_t>(id);
    uint32_t slot = 0;
    const uint8_t* candidate =
        read_path::find_candidate<HashEntryPid>(reader, abi::widen_pid(id), key, &slot);
    if (candidate == nullptr) return Err(ReadError::not_found());
    read_path::Prefix prefix;
    auto read = read_path::entry_read<HashEntryPid>(candidate, cycles.data(), n, nullptr, 0, &prefix);
    const SeqlockAttempt first = seqlock_attempt(read_path::sequence_of(candidate), read);
    if (__builtin_expect(first != SeqlockAttempt::Consistent, 0)) {
      // The retry stays on the slot already found and does not probe again; if the key has moved
      // on by then, pid_result reports not_found.
      return read_pid_retry(candidate, key, cycles.data(), n, first, make);
    }
    return pid_result(prefix, key, words, make);
  });
}

CPUMETER_HOT Result<EntryRead, ReadError> read_pid_entry(const CpuStatsMapReader& reader,
                                                         int32_t id, std::span<uint64_t> cycles) {
  return read_pid(reader, id, cycles, [](size_t words, const read_path::Prefix& prefix) {
    return EntryRead{words, prefix.tgid, prefix.uid, read_path::snapshot_state(prefix.state_word)};
  });
}

CPUMETER_HOT Result<CyclesRead, ReadError> read_pid_cycles(const CpuStatsMapReader& reader,
                                                           int32_t id,
                                                           std::span<uint64_t> cycles) {
  // Runs the same copy as read_pid_entry but hands out only the word count and state, leaving out
  // tgid and uid.
  return read_pid(reader, id, cycles, [](size_t words, const read_path::Prefix& prefix) {
    return CyclesRead{words, read_path::snapshot_state(prefix.state_word)};
  });
}

}  // namespace

Result<EntryRead, ReadError> CpuStatsSharedMap::read_entry(const CpuStatsMapReader& reader,
                                                           int32_t id,
                                                           std::span<uint64_t> cycles) const {
  // Both the thread and the process reads come through here; the reader passed in is their only
  // difference.
  return read_pid_entry(reader, id, cycles);
}

Result<EntryRead, ReadError> CpuStatsSharedMap::read_thread_entry(
    int32_t tid, std::span<uint64_t> cycles) const {
  return read_entry(thread_, tid, cycles);
}

Result<EntryRead, ReadError> CpuStatsSharedMap::read_process_entry(
    int32_t pid, std::span<uint64_t> cycles) const {
  return read_entry(process_, pid, cycles);
}

Result<CyclesRead, ReadError> CpuStatsSharedMap::read_thread_cycles(
    int32_t tid, std::span<uint64_t> cycles) const {
  return read_pid_cycles(thread_, tid, cycles);
}

Result<CyclesRead, ReadError> CpuStatsSharedMap::read_process_cycles(
    int32_t pid, std::span<uint64_t> cycles) const {
  return read_pid_cycles(process_, pid, cycles);
}

// The half of a UID entry's payload that a read does not return is still
// covered by the sequence word, so it need not be copied at all.
Result<CyclesRead, ReadError> CpuStatsSharedMap::read_uid_cpu_cycles(
    uint32_t uid, std::span<uint64_t> out) const {
  // The UID map's width is a run-time value here, so the copy is a plain loop rather than one
  // unrolled per cluster count.
  const size_t words = uid_.num_clusters();
  if (out.size() < words) return Err(ReadError::buffer_too_small(words));
  read_path::Prefix prefix;
  const Lookup outcome = read_path::lookup<HashEntryUid>(uid_, abi::widen_uid(uid), uid,
                                                         out.data(), words, nullptr, 0, &prefix);
  // The null frequency pointer above is harmless because its word count is 0, so that copy loop
  // never runs.
  if (outcome != Lookup::Found) return Err(lookup_error(outcome));
  return CyclesRead{words, read_path::snapshot_state(prefix.state_word)};
}

Result<CyclesRead, ReadError> CpuStatsSharedMap::read_uid_cpu_freq_times_ns(
    uint32_t uid, std::span<uint64_t> out) const {
  const size_t words = uid_.total_frequencies();
  if (out.size() < words) return Err(ReadError::buffer_too_small(words));
  read_path::Prefix prefix;
  // Sized for the largest cluster count that opening a map accepts, so the cycle words always fit.
  uint64_t cycles[abi::MAX_CLUSTERS];
  // The cycle words come first in the payload; copying them to scratch keeps
  // one straight copy loop.
  const Lookup outcome = read_path::lookup<HashEntryUid>(
      uid_, abi::widen_uid(uid), uid, cycles, uid_.num_clusters(), out.data(), words, &prefix);
  if (outcome != Lookup::Found) return Err(lookup_error(outcome));
  // The count returned is that of the frequency words; the cycle words in scratch are dropped.
  return CyclesRead{words, read_path::snapshot_state(prefix.state_word)};
}

// ---- batches ----

Result<void, ReadError> CpuStatsSharedMap::read_cycles_batch(const CpuStatsMapReader& reader,
                                                             std::span<const int32_t> ids,
                                                             std::span<uint64_t> out) const {
  // Row k of the output starts at k * w, in the order of `ids`: 3 ids with 4 clusters fill 12
  // words. A repeated id is looked up again and gets its own row.
  const size_t w = reader.num_clusters();
  size_t need = 0;
  // A wrapped product could pass the size check below and let the loop write past the buffer. The
  // real need does not fit a size_t, so SIZE_MAX is reported.
  if (__builtin_mul_overflow(ids.size(), w, &need)) {
    return Err(ReadError::buffer_too_small(SIZE_MAX));
  }
  if (need > out.size()) return Err(ReadError::buffer_too_small(need));
  return read_path::with_cluster_words(w, [&](auto n) CPUMETER_HOT_LAMBDA -> Result<void, ReadError> {
    uint64_t* words = out.data();
    for (const int32_t id : ids) {
      read_path::Prefix prefix;
      const Lookup outcome = read_path::lookup<HashEntryPid>(
          reader, abi::widen_pid(id), static_cast<uint32_t>(id), words, n, nullptr, 0, &prefix);
      // One contended entry ends the whole batch; rows written before it stay in the buffer.
      if (outcome == Lookup::Contended) return Err(ReadError::contended());
      // A missing id gets a row of zeros, which also wipes words copied from a slot that changed
      // hands. The caller cannot tell it from an entry whose cycles are all 0.
      if (outcome == Lookup::NotFound) std::fill_n(words, n(), 0);
      words += n;
    }
    return {};
  });
}

Result<void, ReadError> CpuStatsSharedMap::read_threads_cycles(std::span<const int32_t> tids,
                                                               std::span<uint64_t> out) const {
  return read_cycles_batch(thread_, tids, out);
}

Result<void, ReadError> CpuStatsSharedMap::read_processes_cycles(std::span<const int32_t> pids,
                                                                 std::span<uint64_t> out) const {
  return read_cycles_batch(process_, pids, out);
}

// ---- sweeps ----
//
// The UID sweeps copy each record's values straight from its slot into the
// destination; a slot skipped after the copy (emptied meanwhile) leaves words
// past the current end, which the next record or nobody reads.

namespace {

// The record loop of sweep_pids for `clusters` cycle words per entry. A
// slot's cycles are held in registers until its copy is known consistent and
// the record known to fit, then stored with the prefix words.
template <size_t clusters>
CPUMETER_HOT Result<size_t, ReadError> sweep_pid_records(const CpuStatsMapReader& reader,
                                                         read_path::Words<clusters> n,
                                                         uint64_t* __restrict dest, size_t size,
                                                         size_t need) {
  // Key, state, tgid and uid precede the cycles, so 3 clusters make records of 7 words.
  constexpr size_t w = clusters + 4;
  const uint32_t capacity = reader.capacity();
  const size_t stride = reader.stride();
  const uint8_t* prefix = reader.slot(0);
  // Words 0 and 1 are left for the count and width, which are known to be right only once the loop
  // has finished.
  size_t p = 2;
  uint64_t count = 0;
  for (uint32_t slot = 0; slot < capacity; ++slot, prefix += stride) {
    // This load is outside the sequence word, so it only saves copying empty slots; the state is
    // tested again after the copy.
    if (shm::load_u32(prefix, HashEntryPid::STATE) == abi::EMPTY) continue;
    uint64_t cycles[clusters];
    read_path::Prefix fields;
    if (!read_path::copy_entry<HashEntryPid>(prefix, cycles, n, nullptr, 0, &fields)) {
      return Err(ReadError::contended());
    }
    if (fields.state_word == abi::EMPTY) continue;  // emptied since the state check
    // The subtraction cannot wrap: the caller ensures size is at least 2, and p grows only after
    // this check. `need` is the worst case for a full map, not the size for the entries present.
    if (size - p < w) return Err(ReadError::buffer_too_small(need));
    uint64_t* record = dest + p;
    record[0] = fields.key;
    record[1] = read_path::snapshot_state(fields.state_word);
    record[2] = fields.tgid;
    record[3] = fields.uid;
    for (size_t c = 0; c < clusters; ++c) record[4 + c] = cycles[c];
    p += w;
    ++count;
  }
  dest[0] = count;
  // The width counts the words after key and state, so tgid and uid are included: 3 clusters give
  // 5.
  dest[1] = clusters + 2;
  // Words used, header included: 10 records of 7 words return 72.
  return p;
}

}  // namespace

Result<size_t, ReadError> CpuStatsSharedMap::sweep_pids(const CpuStatsMapReader& reader,
                                                        std::span<uint64_t> out) const {
  const size_t clusters = reader.num_clusters();
  const size_t need = sweep_need(reader.capacity(), clusters + 4);
  // Two words are the least a sweep writes, even for an empty map. A buffer below `need` is still
  // accepted if the occupied slots turn out to fit.
  if (out.size() < 2) return Err(ReadError::buffer_too_small(need));
  return read_path::with_cluster_words(clusters, [&](auto n) CPUMETER_HOT_LAMBDA {
    return sweep_pid_records(reader, n, out.data(), out.size(), need);
  });
}

Result<size_t, ReadError> CpuStatsSharedMap::sweep_uids(bool frequencies,
                                                        std::span<uint64_t> out) const {
  const size_t clusters = uid_.num_clusters();
  const size_t values = frequencies ? uid_.total_frequencies() : clusters;
  // Key and state come before the values. With 2 values, the first record has its key at 2, state
  // at 3 and values at 4 and 5, and the next begins at 6.
  const size_t w = values + 2;
  const uint32_t capacity = uid_.capacity();
  const size_t need = sweep_need(capacity, w);
  if (out.size() < 2) return Err(ReadError::buffer_too_small(need));
  uint64_t* const dest = out.data();
  const size_t size = out.size();
  const size_t stride = uid_.stride();
  const uint8_t* prefix = uid_.slot(0);
  // The frequency times follow the cycle words; a frequency sweep copies the
  // cycles to scratch to keep one straight loop per part.
  uint64_t cycles[abi::MAX_CLUSTERS];
  size_t p = 2;
  uint64_t count = 0;
  for (uint32_t slot = 0; slot < capacity; ++slot, prefix += stride) {
    if (shm::load_u32(prefix, HashEntryUid::STATE) == abi::EMPTY) continue;
    // Room is checked before the copy, unlike in sweep_pid_records, because the copy writes
    // straight into the output.
    if (size - p < w) return Err(ReadError::buffer_too_small(need));
    read_path::Prefix fields;
    const bool consistent =
        frequencies ? read_path::copy_entry<HashEntryUid>(prefix, cycles, clusters, dest + p + 2,
                                                          values, &fields)
                    : read_path::copy_entry<HashEntryUid>(prefix, dest + p + 2, clusters, nullptr,
                                                          0, &fields);
    if (!consistent) return Err(ReadError::contended());
    if (fields.state_word == abi::EMPTY) continue;  // its words are overwritten or past the end
    // Key and state are filled in from the same consistent copy as the values, and only now does p
    // move on to keep the record.
    dest[p] = fields.key;
    dest[p + 1] = read_path::snapshot_state(fields.state_word);
    p += w;
    ++count;
  }
  dest[0] = count;
  // Unlike the pid sweeps, nothing but the values follows key and state, so the width is simply
  // their number.
  dest[1] = values;
  return p;
}

Result<size_t, ReadError> CpuStatsSharedMap::read_all_threads(std::span<uint64_t> out) const {
  return sweep_pids(thread_, out);
}

Result<size_t, ReadError> CpuStatsSharedMap::read_all_processes(std::span<uint64_t> out) const {
  return sweep_pids(process_, out);
}

Result<size_t, ReadError> CpuStatsSharedMap::read_uids_cpu_cycles(std::span<uint64_t> out) const {
  return sweep_uids(false, out);
}

Result<size_t, ReadError> CpuStatsSharedMap::read_uids_cpu_freq_times_ns(
    std::span<uint64_t> out) const {
  return sweep_uids(true, out);
}

// ---- header queries ----

Result<size_t, ReadError> CpuStatsSharedMap::cluster_frequencies_khz(
    uint16_t cluster, std::span<uint32_t> out) const {
  const abi::MapDimensions& d = uid_.dimensions();
  // An unknown cluster is not an error: it yields a count of 0 and leaves `out` alone.
  if (cluster >= d.num_clusters) return size_t{0};
  size_t offset = 0;
  // The clusters' frequencies lie back to back, so a cluster starts where the earlier ones end:
  // with sizes 3, 3, 2, cluster 2 starts at 6 and has 2.
  for (uint16_t c = 0; c < cluster; ++c) offset += d.frequencies_per_cluster[c];
  const size_t count = d.frequencies_per_cluster[cluster];
  // Keeps the copy inside the frequency table if the per-cluster sizes add up to more than it
  // holds.
  if (offset + count > abi::MAX_TOTAL_FREQUENCIES) return size_t{0};
  if (count > out.size()) return Err(ReadError::buffer_too_small(count));
  std::copy_n(&d.frequencies_khz[offset], count, out.begin());
  return count;
}

Result<uint32_t, ReadError> CpuStatsSharedMap::uid_state(uint32_t uid) const {
  return uid_state_probe(uid_, uid);
}

}  // namespace cpumeter_common
