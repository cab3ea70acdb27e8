// The engine's view of a mapped ring. All access to the shared bytes goes
// through here: whole aligned words, read afresh each time, and every slot
// offset reduced modulo the slot count the engine validated at creation, so
// no value the producer writes can move a read outside the mapping.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <optional>

#include "vibrator_chunking/haptic_packet.h"
#include "vibrator_chunking/ring_layout.h"

namespace korvane::vibrator_chunking::internal {

struct ModifierBlock {
  uint32_t seq;
  uint32_t kind;
  float gain;
  float offset;
  int32_t ramp_ms;
};

class RingMapping {
 public:
  // Validates the descriptor and maps it; none on any refusal (nothing kept).
  static std::optional<RingMapping> Map(int fd, uint32_t size);

  RingMapping(RingMapping&& other) noexcept;
  RingMapping& operator=(RingMapping&&) = delete;
  RingMapping(const RingMapping&) = delete;
  ~RingMapping();

  uint32_t slot_count() const { return slot_count_; }

  // Acquire: slots below the returned count are fully written.
  uint32_t load_write_count() const {
    return Word(ring::kWriteCount).load(std::memory_order_acquire);
  }
  void store_read_count(uint32_t count) {
    Word(ring::kReadCount).store(count, std::memory_order_release);
  }
  // Copies slot `index` (any number; reduced modulo the slot count). The copy
  // may be torn if the producer overwrites it meanwhile: callers re-check the
  // write count afterwards.
  ControlPoint read_slot(uint32_t index) const;
  // One attempt at reading the modifier block consistently: none when the
  // producer was writing it (odd or changed sequence).
  uint32_t load_modifier_seq() const {
    return Word(ring::kModifierSeq).load(std::memory_order_acquire);
  }
  std::optional<ModifierBlock> read_modifier_block(uint32_t seq) const;

 private:
  RingMapping(uint8_t* base, size_t length, uint32_t slot_count)
      : base_(base), length_(length), slot_count_(slot_count) {}

  std::atomic_ref<uint32_t> Word(uint32_t offset) const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + offset));
  }

  uint8_t* base_;
  size_t length_;
  uint32_t slot_count_;
};

}  // namespace korvane::vibrator_chunking::internal
