/*
 * Maps a shared-memory control-point ring and copies slots and modifier values out of it. Mapping
 * checks the descriptor, the size and then the header, and keeps a slot count worked out from the
 * size. Reads use atomic words because the producer may write at the same time; ordering comes
 * from the acquire loads of the write count and the modifier sequence, which callers make first.
 */
#include "ring_mapping.h"

#include <sys/mman.h>

#include <bit>
#include <utility>

#include "cutils/kshmem.h"

namespace korvane::vibrator_chunking::internal {

std::optional<RingMapping> RingMapping::Map(int fd, uint32_t size) {
  // A sealed region cannot shrink under the mapping, so reads never fault.
  if (fd < 0 || kshmem_valid(fd) <= 0) return std::nullopt;
  size_t region = kshmem_get_size_region(fd);
  // The size query reports failure as -1, which as a size_t is the largest value, so it is tested
  // explicitly.
  if (region == static_cast<size_t>(-1) || region == 0 || region != size) return std::nullopt;
  if (size < ring::kMinSize || size > ring::kMaxSize) return std::nullopt;
  // Shared, so the producer's writes show up here and the read count reaches the producer. The
  // mapping outlives the descriptor, which is not kept.
  void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return std::nullopt;

  // The count is derived from the size, and the header's own count only has to agree with it. For
  // example, 232 bytes give (232 - 40) / 24 = 8 slots.
  RingMapping mapping(static_cast<uint8_t*>(addr), size,
                      (size - ring::kHeaderSize) / ring::kSlotSize);
  auto header = [&](uint32_t offset) {
    return mapping.Word(offset).load(std::memory_order_acquire);
  };
  if (header(ring::kMagicOffset) != ring::kMagic ||
      header(ring::kVersionOffset) != ring::kVersion || mapping.slot_count_ < ring::kMinSlots ||
      mapping.slot_count_ > ring::kMaxSlots ||
      header(ring::kSlotCountOffset) != mapping.slot_count_) {
    return std::nullopt;  // the mapping's destructor unmaps
  }
  return mapping;
}

// Clearing the source's base leaves one owner, so the region is unmapped once.
RingMapping::RingMapping(RingMapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      slot_count_(other.slot_count_) {}

RingMapping::~RingMapping() {
  if (base_ != nullptr) munmap(base_, length_);
}

// With 8 slots, index 11 reads slot 3 at offset 40 + 3 * 24 = 112.
ControlPoint RingMapping::read_slot(uint32_t index) const {
  const uint32_t offset = ring::kHeaderSize + (index % slot_count_) * ring::kSlotSize;
  // offset + kSlotSize <= 40 + slot_count * 24 <= length_, by the creation checks.
  const uint8_t* slot = base_ + offset;
  // Relaxed loads make each word whole but not the slot as a whole, so the fields may come from
  // two different writes.
  auto word = [&](uint32_t field) {
    return std::atomic_ref<uint32_t>(
               *reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(slot) + field))
        .load(std::memory_order_relaxed);
  };
  ControlPoint p;
  p.kind = static_cast<ControlPointKind>(static_cast<int32_t>(word(ring::kSlotKind)));
  // Slots start 8-aligned (40 + 24k, plus 8), so the time is one aligned word.
  p.time_ms = std::atomic_ref<int64_t>(
                  *reinterpret_cast<int64_t*>(const_cast<uint8_t*>(slot) + ring::kSlotTime))
                  .load(std::memory_order_relaxed);
  p.value_a = std::bit_cast<float>(word(ring::kSlotValueA));
  p.value_b = std::bit_cast<float>(word(ring::kSlotValueB));
  return p;
}

// The caller passes the value from load_modifier_seq, whose acquire keeps the field reads after
// it. If seq was 4 and reads 6 at the end, the fields may mix two modifiers and are dropped; a
// retry needs a freshly loaded sequence.
std::optional<ModifierBlock> RingMapping::read_modifier_block(uint32_t seq) const {
  if (seq & 1u) return std::nullopt;
  ModifierBlock block;
  block.seq = seq;
  block.kind = Word(ring::kModifierKind).load(std::memory_order_relaxed);
  block.gain = std::bit_cast<float>(Word(ring::kModifierGain).load(std::memory_order_relaxed));
  block.offset = std::bit_cast<float>(Word(ring::kModifierOffset).load(std::memory_order_relaxed));
  block.ramp_ms = static_cast<int32_t>(Word(ring::kModifierRampMs).load(std::memory_order_relaxed));
  // The fields must be read before the sequence is checked again.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (Word(ring::kModifierSeq).load(std::memory_order_relaxed) != seq) return std::nullopt;
  return block;
}

}  // namespace korvane::vibrator_chunking::internal
