// Test-only: builds CPU statistics maps exactly as the service does — a
// memfd, the header, entries placed by the same hash and linear probing,
// sealed — and updates entries under their sequence words. Fatal errors abort:
// this runs in tests, benchmarks and demos only.
#pragma once

#include <stddef.h>
#include <fcntl.h>
#include <stdint.h>

#include <optional>
#include <span>

#include "cpumeter_common/abi.h"
#include "cpumeter_common/client.h"
#include "korvane-base/unique_fd.h"

namespace cpumeter_common::testing {

struct MapSpec {
  abi::MapType type = abi::MapType::Uid;
  abi::MapDimensions dims = abi::MapDimensions::for_test(2, 6);
  uint32_t capacity = 16;
  uint32_t generation = 1;
  uint64_t complete_up_to_ns = 0;
  uint32_t uid_map_info = 0;  // header word 12

  // Deviations for refusal tests; the defaults describe a sound map.
  uint32_t magic = abi::MAGIC_VERSION;
  std::optional<uint32_t> map_type_word;  // default: the word of `type`
  uint32_t stride = 0;          // 0: the entry type's expected stride
  std::optional<size_t> length;  // default: header plus capacity slots
  // The service seals against resizing; it keeps writing, so not F_SEAL_WRITE.
  int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
};

class MapWriter {
 public:
  explicit MapWriter(const MapSpec& spec);
  ~MapWriter();
  MapWriter(const MapWriter&) = delete;
  MapWriter& operator=(const MapWriter&) = delete;

  // A fresh close-on-exec duplicate of the memfd, as a binder call would
  // hand it to the client.
  korvane::base::unique_fd dup_fd() const;
  int fd() const { return fd_.get(); }

  uint8_t* data() { return base_; }
  size_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t stride() const { return stride_; }
  size_t payload_words() const { return payload_words_; }
  uint8_t* slot(uint32_t index) { return base_ + abi::HEADER_SIZE + size_t{index} * stride_; }
  uint64_t* payload(uint32_t index) {
    return reinterpret_cast<uint64_t*>(slot(index) + abi::ENTRY_PREFIX_SIZE);
  }

  // Header words, written as the service writes them (plain stores).
  void set_header_u32(size_t offset, uint32_t value);
  void set_header_u64(size_t offset, uint64_t value);

  // Inserts at the first empty slot of the key's probe sequence; returns the
  // slot, or -1 when the probe meets no empty slot.
  int64_t insert_uid(uint32_t uid, uint32_t state, std::span<const uint64_t> payload);
  int64_t insert_pid(int32_t id, uint32_t tgid, uint32_t uid, uint32_t state,
                     std::span<const uint64_t> payload);

  // Writes an entry at a chosen slot, under its sequence word.
  void put_uid(uint32_t slot, uint32_t uid, uint32_t state, std::span<const uint64_t> payload);
  void put_pid(uint32_t slot, int32_t id, uint32_t tgid, uint32_t uid, uint32_t state,
               std::span<const uint64_t> payload);

  // Sets every payload word of `slot` to `value` inside one write.
  void fill_payload(uint32_t slot, uint64_t value);
  void set_state(uint32_t slot, uint32_t state);  // inside one write
  void remove(uint32_t slot) { set_state(slot, abi::EMPTY); }

  // The sequence protocol, for tests that hold an entry open.
  void begin_write(uint32_t slot);
  void end_write(uint32_t slot);
  uint32_t sequence(uint32_t slot);
  void set_sequence(uint32_t slot, uint32_t value);

  // Where a key's probe starts.
  uint32_t home_slot(uint64_t widened_key) const {
    return abi::hash_key(widened_key) & (capacity_ - 1);
  }

 private:
  int64_t first_free(uint64_t widened_key);
  void write_prefix(uint32_t slot, size_t offset, uint32_t value);

  korvane::base::unique_fd fd_;
  uint8_t* base_ = nullptr;
  size_t length_ = 0;
  uint32_t capacity_ = 0;
  uint32_t stride_ = 0;
  size_t payload_words_ = 0;
  size_t state_offset_ = 0;
};

// Three maps of one generation, UID, process and thread, sharing dimensions.
struct MapSet {
  explicit MapSet(const abi::MapDimensions& dims = abi::MapDimensions::for_test(2, 6),
                  uint32_t capacity = 16, uint32_t generation = 1);
  MapWriter uid;
  MapWriter process;
  MapWriter thread;

  // Opens a client on duplicates of the three descriptors.
  Result<CpuStatsSharedMap, Error> open_client() const;
};

// Whether `fd` is open in this process.
bool fd_is_open(int fd);

}  // namespace cpumeter_common::testing
