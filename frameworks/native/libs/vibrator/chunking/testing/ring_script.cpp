/*
 * Plays the producer of a shared-memory ring for tests: it creates and maps the region, writes
 * header words, slots and the modifier block through atomics, and gives an engine the same
 * descriptor, so both work on one ring. A slot counts as written once the write count has moved
 * past it, and the modifier block is guarded by a sequence word that is odd during a write. The
 * rest builds a fixed device profile and turns packets and statuses into text for failure
 * messages.
 */
#include "vibrator_chunking/testing/ring_script.h"

#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <ostream>
#include <utility>

#include "cutils/kshmem.h"
#include "korvane-format/format.h"

namespace korvane::vibrator_chunking::testing {
namespace {

// A missing descriptor or a failed mapping ends the process, so callers use the pointer unchecked.
// MAP_SHARED is what lets another mapping of the descriptor see the stores.
uint8_t* MapOrDie(int fd, uint32_t size) {
  if (fd < 0) abort();
  void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) abort();
  return static_cast<uint8_t*>(addr);
}

// base + offset must be aligned for uint32_t, as atomic_ref demands. The result refers to the
// mapped word itself and must not be used after the unmapping.
std::atomic_ref<uint32_t> Word(uint8_t* base, uint32_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + offset));
}

}  // namespace

RingScript::RingScript(korvane::base::unique_fd fd, uint8_t* base, uint32_t size,
                       uint32_t slot_count)
    : base_(base), fd_(std::move(fd)), size_(size), slot_count_(slot_count) {}

RingScript::RingScript(uint32_t slot_count)
    : RingScript(WithSize(ring::kHeaderSize + slot_count * ring::kSlotSize)) {}

// A size too small for the header gives a ring with no slots and no header words; otherwise a
// remainder smaller than one slot is left out of the count.
RingScript RingScript::WithSize(uint32_t size) {
  korvane::base::unique_fd fd(kshmem_create_region("ring_script", size));
  uint8_t* base = MapOrDie(fd.get(), size);
  uint32_t slots = size >= ring::kHeaderSize ? (size - ring::kHeaderSize) / ring::kSlotSize : 0;
  if (size >= ring::kHeaderSize) {
    Word(base, ring::kMagicOffset).store(ring::kMagic);
    Word(base, ring::kVersionOffset).store(ring::kVersion);
    Word(base, ring::kSlotCountOffset).store(slots);
  }
  return RingScript(std::move(fd), base, size, slots);
}

// Clearing the source's pointer leaves one owner of the mapping; otherwise both destructors would
// unmap it.
RingScript::RingScript(RingScript&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      fd_(std::move(other.fd_)),
      size_(other.size_),
      slot_count_(other.slot_count_) {}

RingScript::~RingScript() {
  if (base_ != nullptr) munmap(base_, size_);
}

// Fills a slot without publishing it. The index wraps, so on 8 slots index 9 lands in slot 1; the
// ring must have at least one slot, or the modulo divides by zero.
void RingScript::overwrite_slot(uint32_t index, int32_t kind, int64_t time_ms, float value_a,
                                float value_b) {
  uint8_t* slot = base_ + ring::kHeaderSize + (index % slot_count_) * ring::kSlotSize;
  Word(slot, ring::kSlotKind).store(static_cast<uint32_t>(kind), std::memory_order_relaxed);
  std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(slot + ring::kSlotTime))
      .store(time_ms, std::memory_order_relaxed);
  Word(slot, ring::kSlotValueA).store(std::bit_cast<uint32_t>(value_a), std::memory_order_relaxed);
  Word(slot, ring::kSlotValueB).store(std::bit_cast<uint32_t>(value_b), std::memory_order_relaxed);
}

// The release store of the count must come after the slot's stores: a reader that acquires the new
// count then sees the whole slot. Nothing checks for room, so writing to a full ring replaces the
// oldest slot. Load and store are separate steps, which allows for one writer only.
RingScript& RingScript::raw_slot(int32_t kind, int64_t time_ms, float value_a, float value_b) {
  const uint32_t n = write_count();
  overwrite_slot(n, kind, time_ms, value_a, value_b);
  Word(base_, ring::kWriteCount).store(n + 1, std::memory_order_release);
  return *this;
}

RingScript& RingScript::perceptual(int64_t time_ms, float intensity, float sharpness) {
  return raw_slot(static_cast<int32_t>(ControlPointKind::kPerceptual), time_ms, intensity,
                  sharpness);
}
RingScript& RingScript::physical(int64_t time_ms, float amplitude, float frequency_hz) {
  return raw_slot(static_cast<int32_t>(ControlPointKind::kPhysical), time_ms, amplitude,
                  frequency_hz);
}
// The id travels as the bit pattern of a float and is cast back on storing, so id 4 ends up as the
// integer word 4.
RingScript& RingScript::primitive(int64_t time_ms, int32_t primitive_id, float scale) {
  return raw_slot(static_cast<int32_t>(ControlPointKind::kPrimitive), time_ms, scale,
                  std::bit_cast<float>(primitive_id));
}
RingScript& RingScript::end_marker(int64_t time_ms) {
  return raw_slot(static_cast<int32_t>(ControlPointKind::kEndMarker), time_ms, 0.0f, 0.0f);
}

// An already odd sequence is left alone, so a begin followed by set_modifier counts as one write:
// 2 becomes 3, stays 3, then ends at 4. The fence orders the odd value before the field stores
// that follow.
void RingScript::begin_modifier_write() {
  std::atomic_ref<uint32_t> seq = Word(base_, ring::kModifierSeq);
  uint32_t s = seq.load();
  if ((s & 1u) == 0) seq.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

void RingScript::set_modifier(uint32_t kind, float gain, float offset, int32_t ramp_ms) {
  begin_modifier_write();
  Word(base_, ring::kModifierKind).store(kind, std::memory_order_relaxed);
  Word(base_, ring::kModifierGain).store(std::bit_cast<uint32_t>(gain), std::memory_order_relaxed);
  Word(base_, ring::kModifierOffset)
      .store(std::bit_cast<uint32_t>(offset), std::memory_order_relaxed);
  Word(base_, ring::kModifierRampMs)
      .store(static_cast<uint32_t>(ramp_ms), std::memory_order_relaxed);
  std::atomic_ref<uint32_t> seq = Word(base_, ring::kModifierSeq);
  // Makes the sequence even again; release order means a reader that acquires this value also sees
  // the fields stored above.
  seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

uint32_t RingScript::write_count() const { return header_word(ring::kWriteCount); }
uint32_t RingScript::read_count() const { return header_word(ring::kReadCount); }
void RingScript::set_write_count(uint32_t count) { set_header_word(ring::kWriteCount, count); }

void RingScript::set_header_word(uint32_t offset, uint32_t value) {
  Word(base_, offset).store(value, std::memory_order_release);
}
uint32_t RingScript::header_word(uint32_t offset) const {
  return Word(base_, offset).load(std::memory_order_acquire);
}

std::unique_ptr<ChunkingEngine> RingScript::engine(RingMode mode) const {
  return ChunkingEngine::from_shared_memory_fd(fd(), size_, static_cast<uint32_t>(mode));
}

std::vector<float> TestFrequencies() { return {50.0f, 100.0f, 150.0f, 200.0f, 300.0f}; }
std::vector<float> TestAccelerations() { return {0.5f, 1.0f, 2.0f, 1.0f, 0.5f}; }

// Aborts if the tables are refused. The resonance may be NaN, which some tests use on purpose.
FoamProfile TestProfile(float resonant_hz) {
  std::optional<FoamProfile> p =
      FoamProfile::create(TestFrequencies(), TestAccelerations(), resonant_hz);
  if (!p) abort();
  return *std::move(p);
}

std::string Describe(const HapticPacket& p) {
  if (p.is_pwle()) {
    return korvane::fmt::format("PWLE(amp={}, {} Hz, {} ms)", p.amplitude(), p.frequency_hz(),
                                p.duration_ms());
  }
  if (p.is_composite()) {
    return korvane::fmt::format("COMPOSITE(id={}, scale={}, delay {} ms)", p.primitive_id(),
                                p.scale(), p.delay_ms());
  }
  return korvane::fmt::format("PACKET(tag={})", p.tag);
}

const char* Describe(PullStatus status) {
  switch (status) {
    case PullStatus::kRendered:
      return "Rendered";
    case PullStatus::kSilentGap:
      return "SilentGap";
    case PullStatus::kUnderrun:
      return "Underrun";
    case PullStatus::kStarved:
      return "Starved";
    case PullStatus::kEndOfStream:
      return "EndOfStream";
    case PullStatus::kClosed:
      return "Closed";
  }
  return "?";
}

}  // namespace korvane::vibrator_chunking::testing

namespace korvane::vibrator_chunking {
// GoogleTest finds PrintTo by argument-dependent lookup, so these must live in the namespace of
// the printed types, not in testing.
void PrintTo(const HapticPacket& packet, std::ostream* os) { *os << testing::Describe(packet); }
void PrintTo(PullStatus status, std::ostream* os) { *os << testing::Describe(status); }
}  // namespace korvane::vibrator_chunking
