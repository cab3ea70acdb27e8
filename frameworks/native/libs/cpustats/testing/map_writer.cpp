/*
 * Creates a memfd, maps it writable, fills in the header and then seals it, leaving zeroed slots
 * that count as empty. Inserts walk a key's probe sequence to the first empty slot and write there
 * between begin_write and end_write, which keep the slot's sequence word odd while the entry is
 * changing. Nothing here locks, so one thread at a time may write to an entry. A failing system
 * call ends the process.
 */
#include "cpumeter_common/testing/map_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace cpumeter_common::testing {

namespace {

// Reports errno, so it must be called directly after the failing call, before anything else can
// overwrite it.
[[noreturn]] void die(const char* what) {
  fprintf(stderr, "map_writer: %s: %s\n", what, strerror(errno));
  abort();
}

// These stores are atomic because readers may load the same words at the same moment. Being
// relaxed they give no order; that comes from the fence in begin_write and the release store in
// end_write. The address must be aligned to the word's size.
void store_u32(uint8_t* p, uint32_t v) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELAXED);
}
void store_u16(uint8_t* p, uint16_t v) {
  __atomic_store_n(reinterpret_cast<uint16_t*>(p), v, __ATOMIC_RELAXED);
}
void store_u64(uint8_t* p, uint64_t v) {
  __atomic_store_n(reinterpret_cast<uint64_t*>(p), v, __ATOMIC_RELAXED);
}

}  // namespace

MapWriter::MapWriter(const MapSpec& spec) : capacity_(spec.capacity) {
  const bool uid_map = spec.type == abi::MapType::Uid;
  const abi::MapDimensions& d = spec.dims;
  // A stride given in the spec wins, even one that does not suit the dimensions; 0 selects the
  // size computed for the entry type.
  stride_ = spec.stride != 0 ? spec.stride
            : uid_map        ? static_cast<uint32_t>(abi::HashEntryUid::expected_stride(
                            d.num_clusters, d.total_frequencies))
                             : static_cast<uint32_t>(abi::HashEntryPid::expected_stride(
                            d.num_clusters, d.total_frequencies));
  payload_words_ = d.num_clusters + (uid_map ? d.total_frequencies : 0);
  state_offset_ = uid_map ? abi::HashEntryUid::STATE : abi::HashEntryPid::STATE;
  // Widened to size_t first, so that capacity times stride is not computed in 32 bits.
  length_ = spec.length.value_or(abi::HEADER_SIZE + size_t{capacity_} * stride_);

  fd_.reset(memfd_create("cpustats-test-map", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd_.ok()) die("memfd_create");
  if (ftruncate(fd_.get(), static_cast<off_t>(length_)) != 0) die("ftruncate");
  // mmap refuses a length of 0, so an empty map keeps a null base_ and must not be written to.
  if (length_ != 0) {
    void* p = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (p == MAP_FAILED) die("mmap");
    base_ = static_cast<uint8_t*>(p);
  }
  // A region too short for the header gets none of it, which keeps the stores inside the mapping.
  if (length_ >= abi::HEADER_SIZE) {
    namespace h = abi::header;
    store_u32(base_ + h::MAGIC_VERSION, spec.magic);
    store_u32(base_ + h::UID_MAP_INFO, spec.uid_map_info);
    store_u16(base_ + h::NUM_CLUSTERS, d.num_clusters);
    store_u16(base_ + h::TOTAL_FREQUENCIES, d.total_frequencies);
    store_u32(base_ + h::CAPACITY, spec.capacity);
    store_u32(base_ + h::ENTRY_STRIDE_BYTES, stride_);
    store_u32(base_ + h::MAP_TYPE_WORD,
              spec.map_type_word.value_or(static_cast<uint32_t>(spec.type)));
    store_u32(base_ + h::GENERATION, spec.generation);
    store_u64(base_ + h::COMPLETE_UP_TO_NS, spec.complete_up_to_ns);
    for (size_t c = 0; c < abi::MAX_CLUSTERS; ++c) {
      store_u16(base_ + h::FREQUENCIES_PER_CLUSTER + 2 * c, d.frequencies_per_cluster[c]);
    }
    for (size_t i = 0; i < abi::MAX_TOTAL_FREQUENCIES; ++i) {
      store_u32(base_ + h::FREQUENCIES_KHZ + 4 * i, d.frequencies_khz[i]);
    }
  }
  // Sealing comes last: with the grow and shrink seals in place ftruncate would fail, and
  // F_SEAL_SEAL blocks adding further seals. The writable mapping made above stays usable.
  if (spec.seals != 0 && fcntl(fd_.get(), F_ADD_SEALS, spec.seals) != 0) die("F_ADD_SEALS");
}

MapWriter::~MapWriter() {
  if (base_ != nullptr) munmap(base_, length_);
}

// The duplicate refers to the same memory, so its holder sees later writes and can outlive the
// writer.
korvane::base::unique_fd MapWriter::dup_fd() const {
  korvane::base::unique_fd fd(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.ok()) die("F_DUPFD_CLOEXEC");
  return fd;
}

// The offset is not checked, and header words have no sequence word around them.
void MapWriter::set_header_u32(size_t offset, uint32_t value) { store_u32(base_ + offset, value); }
void MapWriter::set_header_u64(size_t offset, uint64_t value) { store_u64(base_ + offset, value); }

// The sequence word is the first word of the slot, hence no offset.
uint32_t MapWriter::sequence(uint32_t slot_index) {
  return __atomic_load_n(reinterpret_cast<uint32_t*>(slot(slot_index)), __ATOMIC_RELAXED);
}

// The release order makes the entry's earlier stores visible to a reader that acquires this value.
void MapWriter::set_sequence(uint32_t slot_index, uint32_t value) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(slot(slot_index)), value, __ATOMIC_RELEASE);
}

// Moves the word from even to odd, say 4 to 5, and end_write takes it on to 6. Calls must pair up:
// a second begin_write would make the word even while the entry is still being changed.
void MapWriter::begin_write(uint32_t slot_index) {
  store_u32(slot(slot_index), sequence(slot_index) + 1);
  // The odd word must be visible before any of the changes behind it.
  __atomic_thread_fence(__ATOMIC_RELEASE);
}

void MapWriter::end_write(uint32_t slot_index) { set_sequence(slot_index, sequence(slot_index) + 1); }

void MapWriter::write_prefix(uint32_t slot_index, size_t offset, uint32_t value) {
  store_u32(slot(slot_index) + offset, value);
}

// Only an empty state counts as free, so dead entries keep their slots and a key inserted twice
// gets two entries. With capacity 8 and home slot 6 the order is 6, 7, 0, 1 and so on, the mask
// doing the wrap.
int64_t MapWriter::first_free(uint64_t widened_key) {
  const uint32_t home = home_slot(widened_key);
  for (uint32_t i = 0; i < capacity_; ++i) {
    const uint32_t s = (home + i) & (capacity_ - 1);
    if (__atomic_load_n(reinterpret_cast<uint32_t*>(slot(s) + state_offset_), __ATOMIC_RELAXED) ==
        abi::EMPTY) {
      return s;
    }
  }
  return -1;
}

// Takes the slot as given and overwrites what is there. A payload shorter than the entry is filled
// up with zeros, so no words of a former entry survive; surplus words are ignored.
void MapWriter::put_uid(uint32_t s, uint32_t uid, uint32_t state,
                        std::span<const uint64_t> payload_words) {
  begin_write(s);
  write_prefix(s, abi::ENTRY_KEY, uid);
  for (size_t i = 0; i < payload_words_; ++i) {
    store_u64(slot(s) + abi::ENTRY_PREFIX_SIZE + 8 * i,
              i < payload_words.size() ? payload_words[i] : 0);
  }
  write_prefix(s, abi::HashEntryUid::STATE, state);
  end_write(s);
}

// The signed id is stored as its 32-bit pattern, the same form the reader compares. Payload is
// padded or cut as in put_uid.
void MapWriter::put_pid(uint32_t s, int32_t id, uint32_t tgid, uint32_t uid, uint32_t state,
                        std::span<const uint64_t> payload_words) {
  begin_write(s);
  write_prefix(s, abi::ENTRY_KEY, static_cast<uint32_t>(id));
  write_prefix(s, abi::HashEntryPid::TGID, tgid);
  write_prefix(s, abi::HashEntryPid::UID, uid);
  for (size_t i = 0; i < payload_words_; ++i) {
    store_u64(slot(s) + abi::ENTRY_PREFIX_SIZE + 8 * i,
              i < payload_words.size() ? payload_words[i] : 0);
  }
  write_prefix(s, abi::HashEntryPid::STATE, state);
  end_write(s);
}

int64_t MapWriter::insert_uid(uint32_t uid, uint32_t state,
                              std::span<const uint64_t> payload_words) {
  const int64_t s = first_free(abi::widen_uid(uid));
  // A full table writes nothing, and -1 goes back to the caller.
  if (s >= 0) put_uid(static_cast<uint32_t>(s), uid, state, payload_words);
  return s;
}

int64_t MapWriter::insert_pid(int32_t id, uint32_t tgid, uint32_t uid, uint32_t state,
                              std::span<const uint64_t> payload_words) {
  const int64_t s = first_free(abi::widen_pid(id));
  if (s >= 0) put_pid(static_cast<uint32_t>(s), id, tgid, uid, state, payload_words);
  return s;
}

void MapWriter::fill_payload(uint32_t s, uint64_t value) {
  begin_write(s);
  for (size_t i = 0; i < payload_words_; ++i) {
    store_u64(slot(s) + abi::ENTRY_PREFIX_SIZE + 8 * i, value);
  }
  end_write(s);
}

// Key and payload stay as they were, even when the new state is empty. The offset comes from the
// constructor because the state word's place depends on the entry type.
void MapWriter::set_state(uint32_t s, uint32_t state) {
  begin_write(s);
  write_prefix(s, state_offset_, state);
  end_write(s);
}

namespace {

// The fields not set here keep their defaults, which describe a map the client accepts.
MapSpec SetSpec(abi::MapType type, const abi::MapDimensions& dims, uint32_t capacity,
                uint32_t generation) {
  MapSpec spec;
  spec.type = type;
  spec.dims = dims;
  spec.capacity = capacity;
  spec.generation = generation;
  return spec;
}

}  // namespace

MapSet::MapSet(const abi::MapDimensions& dims, uint32_t capacity, uint32_t generation)
    : uid(SetSpec(abi::MapType::Uid, dims, capacity, generation)),
      process(SetSpec(abi::MapType::Process, dims, capacity, generation)),
      thread(SetSpec(abi::MapType::Thread, dims, capacity, generation)) {}

Result<CpuStatsSharedMap, Error> MapSet::open_client() const {
  return CpuStatsSharedMap::open(uid.dup_fd(), process.dup_fd(), thread.dup_fd());
}

// Only EBADF means closed; another fcntl failure still counts as open.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace cpumeter_common::testing
