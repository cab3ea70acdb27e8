// RingScript: the producer side of a control-point ring, for tests, fuzzers,
// benchmarks and demos. It creates a sealed shared-memory region, writes a
// valid header, and appends slots the way the managed service does (slot
// first, then the write count with release ordering). Corruptions are
// explicit calls, so a test says what it breaks.
//
//   RingScript ring(8);
//   ring.perceptual(0, 1.0f, 0.7f).perceptual(100, 0.0f, 0.7f).end_marker(200);
//   auto engine = ring.engine(RingMode::kSeekable);
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "korvane-base/unique_fd.h"
#include "vibrator_chunking/chunking_engine.h"
#include "vibrator_chunking/haptic_packet.h"
#include "vibrator_chunking/ring_layout.h"

namespace korvane::vibrator_chunking::testing {

class RingScript {
 public:
  // A ring of `slot_count` slots with a valid header.
  explicit RingScript(uint32_t slot_count);
  // A region of exactly `size` bytes; the header is written only when the
  // region is large enough to hold it (creation tests).
  static RingScript WithSize(uint32_t size);

  RingScript(RingScript&&) noexcept;
  RingScript& operator=(RingScript&&) = delete;
  ~RingScript();

  int fd() const { return fd_.get(); }
  uint32_t size() const { return size_; }
  uint32_t slot_count() const { return slot_count_; }

  // Appends one slot and publishes it.
  RingScript& perceptual(int64_t time_ms, float intensity, float sharpness);
  RingScript& physical(int64_t time_ms, float amplitude, float frequency_hz);
  RingScript& primitive(int64_t time_ms, int32_t primitive_id, float scale);
  RingScript& end_marker(int64_t time_ms);
  RingScript& raw_slot(int32_t kind, int64_t time_ms, float value_a, float value_b);

  // Publishes a new level modifier under the sequence word.
  void set_modifier(uint32_t kind, float gain, float offset, int32_t ramp_ms);
  // Leaves the sequence word odd, as a producer caught mid-write would.
  void begin_modifier_write();

  // Header words.
  uint32_t write_count() const;
  uint32_t read_count() const;
  void set_write_count(uint32_t count);
  void set_header_word(uint32_t offset, uint32_t value);
  uint32_t header_word(uint32_t offset) const;
  // Overwrites slot number `index` in place without publishing anything.
  void overwrite_slot(uint32_t index, int32_t kind, int64_t time_ms, float value_a, float value_b);

  // An engine over this ring.
  std::unique_ptr<ChunkingEngine> engine(RingMode mode) const;

 private:
  RingScript(korvane::base::unique_fd fd, uint8_t* base, uint32_t size, uint32_t slot_count);
  uint8_t* base_;
  korvane::base::unique_fd fd_;
  uint32_t size_;
  uint32_t slot_count_;
};

// The device table used across tests: 50..300 Hz with a strong resonance at
// 150 Hz; band 50..300 Hz, resonance 150 Hz.
std::vector<float> TestFrequencies();
std::vector<float> TestAccelerations();
FoamProfile TestProfile(float resonant_hz = 150.0f);

// "PWLE(amp=0.5, 150 Hz, 20 ms)" / "COMPOSITE(id=3, scale=0.5, delay 0 ms)".
std::string Describe(const HapticPacket& packet);
const char* Describe(PullStatus status);

}  // namespace korvane::vibrator_chunking::testing

namespace korvane::vibrator_chunking {
// gtest printers, so failures show packets readably.
void PrintTo(const HapticPacket& packet, std::ostream* os);
void PrintTo(PullStatus status, std::ostream* os);
}  // namespace korvane::vibrator_chunking
