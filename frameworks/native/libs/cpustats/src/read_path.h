// The read paths every operation is built from, inlined into each caller: a
// lookup or a sweep step is one probe and one copy under the entry's sequence
// word, with no result wrapped again on its way out and no call per slot.
// Internal to the library; the exported lookups and views wrap these.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>
#include <utility>

#include "cpumeter_common/abi.h"
#include "cpumeter_common/reader.h"
#include "cpumeter_common/seqlock.h"
#include "cpumeter_common/shm.h"

#define CPUMETER_HOT [[gnu::always_inline]] inline
// The same for a lambda on a hot path, placed after its parameter list.
#define CPUMETER_HOT_LAMBDA __attribute__((always_inline))

namespace cpumeter_common::read_path {

// The prefix fields of one consistent copy.
struct Prefix {
  uint32_t key = 0;
  uint32_t tgid = 0;
  uint32_t uid = 0;
  uint32_t state_word = 0;
};

// The state a snapshot reports for a state word (Snapshot::state).
CPUMETER_HOT uint32_t snapshot_state(uint32_t state_word) {
  return state_word == abi::EMPTY ? abi::EMPTY : state_word == abi::LIVE ? abi::LIVE : abi::DEAD;
}

// Copies `n` payload words. `__restrict` tells the compiler that the stores
// cannot change `n` or the source, so the bound stays in a register.
CPUMETER_HOT void copy_words(uint64_t* __restrict out, const uint8_t* __restrict payload,
                             size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = shm::load_u64(payload, 8 * i);
}

// A word count known when compiling.
template <size_t n>
using Words = std::integral_constant<size_t, n>;

// The same for a count known when compiling: straight-line loads and stores.
template <size_t n>
CPUMETER_HOT void copy_words(uint64_t* __restrict out, const uint8_t* __restrict payload,
                             Words<n>) {
  [&]<size_t... i>(std::index_sequence<i...>) CPUMETER_HOT_LAMBDA {
    ((out[i] = shm::load_u64(payload, 8 * i)), ...);
  }(std::make_index_sequence<n>{});
}

// Calls body(Words<num_clusters>{}): the per-cluster loops of the hot paths
// are then straight-line code. Open has checked 1 <= num_clusters <=
// MAX_CLUSTERS.
template <typename Body>
CPUMETER_HOT decltype(auto) with_cluster_words(size_t num_clusters, Body&& body) {
  static_assert(abi::MAX_CLUSTERS == 4);
  switch (num_clusters) {
    case 1:
      return body(Words<1>{});
    case 2:
      return body(Words<2>{});
    case 3:
      return body(Words<3>{});
    default:
      return body(Words<4>{});
  }
}

// The sequence word of the entry at `prefix`.
CPUMETER_HOT const uint32_t* sequence_of(const uint8_t* prefix) {
  return reinterpret_cast<const uint32_t*>(prefix + abi::ENTRY_SEQUENCE);
}

// The read under the sequence word of the entry at `prefix`: `cycle_words`
// payload words to `cycles`, the next `frequency_words` to `frequencies`, and
// the prefix fields to `out`.
template <typename E, typename CycleWords = size_t>
CPUMETER_HOT auto entry_read(const uint8_t* prefix, uint64_t* __restrict cycles,
                             CycleWords cycle_words, uint64_t* __restrict frequencies,
                             size_t frequency_words, Prefix* __restrict out) {
  return [=]() CPUMETER_HOT_LAMBDA {
    const uint8_t* payload = prefix + abi::ENTRY_PREFIX_SIZE;
    copy_words(cycles, payload, cycle_words);
    copy_words(frequencies, payload + 8 * cycle_words, frequency_words);
    out->key = E::key(prefix);
    const auto [tgid, uid] = E::tgid_and_uid(prefix);
    out->tgid = tgid;
    out->uid = uid;
    out->state_word = shm::load_u32(prefix, E::STATE);
  };
}

// Copies the entry at `prefix` consistently (entry_read under seqlock_read).
// False once the retry budget is spent (whatever the last attempt copied is
// left in place).
template <typename E, typename CycleWords = size_t>
CPUMETER_HOT bool copy_entry(const uint8_t* prefix, uint64_t* __restrict cycles,
                             CycleWords cycle_words, uint64_t* __restrict frequencies,
                             size_t frequency_words, Prefix* __restrict out) {
  return seqlock_read(sequence_of(prefix),
                      entry_read<E>(prefix, cycles, cycle_words, frequencies, frequency_words, out));
}

// Walks the probe sequence of `key` from its home slot, calling
// visit(slot, prefix, state word) on each slot whose state is live or dead
// and whose key matches; visit returns false to stop. An empty slot ends the
// probe; one with a state word above 2 is stepped over.
template <typename E, typename Visit>
CPUMETER_HOT void probe(const CpuStatsMapReader& reader, uint64_t widened_key, uint32_t key,
                        Visit&& visit) {
  const uint32_t capacity = reader.capacity();
  const uint32_t mask = capacity - 1;
  const uint32_t home = abi::hash_key(widened_key) & mask;
  const uint8_t* const slot0 = reader.slot(0);
  const size_t stride = reader.stride();
  // Most lookups end on the home slot and then copy its payload, which lies
  // on the slot's second cache line: ask for it alongside the first.
  __builtin_prefetch(slot0 + size_t{home} * stride + abi::ENTRY_PREFIX_SIZE);
  for (uint32_t i = 0; i < capacity; ++i) {
    const uint32_t slot = (home + i) & mask;
    const uint8_t* prefix = slot0 + size_t{slot} * stride;
    const uint32_t state = shm::load_u32(prefix, E::STATE);
    if (state == abi::EMPTY) return;
    if (state > abi::DEAD || E::key(prefix) != key) continue;
    if (!visit(slot, prefix, state)) return;
  }
}

// The slot a lookup of `key` settles on: the first live match in probe order,
// else the first dead one; null when there is none.
template <typename E>
CPUMETER_HOT const uint8_t* find_candidate(const CpuStatsMapReader& reader, uint64_t widened_key,
                                           uint32_t key, uint32_t* slot_out) {
  const uint8_t* candidate = nullptr;
  probe<E>(reader, widened_key, key,
           [&](uint32_t slot, const uint8_t* prefix, uint32_t state) CPUMETER_HOT_LAMBDA {
    if (state == abi::LIVE || candidate == nullptr) {  // a live one beats the first dead one
      candidate = prefix;
      *slot_out = slot;
    }
    return state != abi::LIVE;
  });
  return candidate;
}

enum class Lookup { Found, NotFound, Contended };

// The outcome of a consistent copy of a candidate for `key`: NotFound when the
// writer emptied the slot or handed it to another key since the probe.
CPUMETER_HOT Lookup copied_outcome(const Prefix& copied, uint32_t key) {
  return copied.state_word == abi::EMPTY || copied.key != key ? Lookup::NotFound : Lookup::Found;
}

// Consistent copy of a candidate; NotFound when the writer emptied the slot
// or handed it to another key between the probe and the copy.
template <typename E, typename CycleWords = size_t>
CPUMETER_HOT Lookup copy_candidate(const uint8_t* prefix, uint32_t key, uint64_t* __restrict cycles,
                                   CycleWords cycle_words, uint64_t* __restrict frequencies,
                                   size_t frequency_words, Prefix* __restrict out) {
  if (!copy_entry<E>(prefix, cycles, cycle_words, frequencies, frequency_words, out)) {
    return Lookup::Contended;
  }
  return copied_outcome(*out, key);
}

// Hashed lookup and consistent copy. The caller has checked the destinations.
template <typename E, typename CycleWords = size_t>
CPUMETER_HOT Lookup lookup(const CpuStatsMapReader& reader, uint64_t widened_key, uint32_t key,
                           uint64_t* __restrict cycles, CycleWords cycle_words,
                           uint64_t* __restrict frequencies, size_t frequency_words,
                           Prefix* __restrict out) {
  uint32_t slot = 0;
  const uint8_t* prefix = find_candidate<E>(reader, widened_key, key, &slot);
  if (prefix == nullptr) return Lookup::NotFound;
  return copy_candidate<E>(prefix, key, cycles, cycle_words, frequencies, frequency_words, out);
}

}  // namespace cpumeter_common::read_path
