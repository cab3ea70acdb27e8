// ChunkingEngine: turns the timed control points of a shared-memory ring
// (see ring_layout.h) into windows of HapticPacket for the stream writer.
//
// The engine has no clock. Time moves only through the caller: the managed
// side advances or seeks the playhead, and each pull_window renders one
// window of the requested length. So every run is reproducible from the ring
// contents and the sequence of calls.
//
// The ring's producer is another process that takes no lock. Every read of
// the ring is bounded by the slot count validated at creation; an
// inconsistent ring (overrun, unknown kind, time going back) desynchronises
// the engine for good, and the owner must build a new one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vibrator_chunking/foam_profile.h"
#include "vibrator_chunking/haptic_packet.h"
#include "vibrator_chunking/packet_renderer.h"
#include "vibrator_chunking/ring_layout.h"

namespace korvane::vibrator_chunking {

namespace internal {
class RingMapping;
}

using ring::RingMode;

enum class PullStatus : uint8_t {
  kRendered = 0,     // rendered (or stopped early at the limit, a later primitive, a resume)
  kSilentGap = 1,    // a quiet stretch of 150 ms or more; nothing appended
  kUnderrun = 2,     // streaming ran out of written points; the level was held
  kStarved = 3,      // underrun windows reached 1000 ms
  kEndOfStream = 4,  // the next unread slot is the end marker
  kClosed = 5,       // limit 0, desynchronised, or a seekable ring ran dry
};

// Asks the producer for more points: what it wrote last, and where the
// playhead is.
struct DataRequest {
  int64_t newest_written_ms;
  int64_t position_ms;
  bool operator==(const DataRequest&) const = default;
};

struct PullResult {
  PullStatus status;
  std::optional<DataRequest> request;  // streaming mode, statuses 0..3 only
};

// The whole engine state. Not thread-safe: ChunkingEngine locks around it.
class EngineCore {
 public:
  EngineCore(std::unique_ptr<internal::RingMapping> mapping, RingMode mode);
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  PullResult pull_window(int32_t duration_ms, std::optional<size_t> max_packets,
                         std::vector<HapticPacket>& out);
  void advance_playhead(int64_t delta_ms);
  void seek_to(int64_t position_ms);
  void inject_preset(int32_t primitive_id, float scale);
  void flush();
  void prepare_resume();
  void set_scaling(float scale_factor, float adaptive_scale);
  void set_profile(std::optional<FoamProfile> profile);
  float last_frequency_hz() const { return render_.last_frequency_hz; }

  // Observers for tests and diagnostics.
  int64_t position_ms() const { return position_ms_; }
  uint32_t read_count() const { return read_count_; }
  bool desynced() const { return desynced_; }
  float last_amplitude() const { return render_.last_amplitude; }
  size_t pending_presets() const { return pending_presets_.size(); }

 private:
  struct Preset {
    int32_t primitive_id;
    float scale;
  };
  // The next unread slot, checked: none when nothing is unread or the ring
  // was found inconsistent (then desynced_ is set).
  enum class Peek { kNone, kPoint, kDesynced };
  Peek peek_next(ControlPoint& point);

  ControlPoint read_slot(uint32_t index) const;
  void consume(const ControlPoint& point);
  void consume_as_anchor(const ControlPoint& point);
  void consume_due_points();
  void sync_level_to_playhead();
  void sample_modifier();
  std::optional<DataRequest> check_data_request();
  std::optional<DataRequest> arm_data_request();
  void emit_silence(std::vector<HapticPacket>& out, int64_t until_ms);
  // Ends a window without rendering: the window's loop packets go, one silent
  // packet of the window's length stays.
  void close_window(std::vector<HapticPacket>& out, size_t keep, int32_t duration_ms);
  bool streaming() const { return mode_ == RingMode::kStreaming; }

  std::unique_ptr<internal::RingMapping> mapping_;
  uint32_t slot_count_;
  RingMode mode_;
  uint32_t read_count_ = 0;
  int64_t position_ms_ = 0;
  std::optional<int64_t> last_consumed_ms_;
  std::optional<ControlPoint> anchor_;
  int64_t newest_written_ms_ = 0;
  std::vector<Preset> pending_presets_;
  uint32_t underrun_ms_ = 0;
  bool data_request_sent_ = false;
  bool resume_pending_ = false;
  uint32_t modifier_seq_seen_ = 0;
  bool desynced_ = false;
  PacketRenderer render_;
};

// One engine per haptic output stream: the engine state behind one mutex.
// Every operation holds the mutex for its whole duration.
class ChunkingEngine {
 public:
  // Maps `size` bytes of the shared-memory region `fd` as a ring in `mode`
  // (1 streaming, 2 seekable). Null when the descriptor, size, mode or header
  // is refused. The descriptor stays the caller's.
  static std::unique_ptr<ChunkingEngine> from_shared_memory_fd(int32_t fd, uint32_t size,
                                                               uint32_t mode);

  // Appends the packets of the next `duration_ms` window to `out` (at most
  // `max_packets` of them when given).
  PullResult pull_window(int32_t duration_ms, std::optional<size_t> max_packets,
                         std::vector<HapticPacket>& out);
  void advance_playhead(int64_t delta_ms);
  void seek_to(int64_t position_ms);  // seekable mode only
  void inject_preset(int32_t primitive_id, float scale);
  void flush();
  void prepare_resume();
  void set_scaling(float scale_factor, float adaptive_scale);
  void set_profile(std::optional<FoamProfile> profile);
  float last_frequency_hz();

  // Runs `fn` on the state under the mutex (tests, diagnostics).
  template <typename Fn>
  auto with_core(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return fn(static_cast<const EngineCore&>(core_));
  }

  ChunkingEngine(std::unique_ptr<internal::RingMapping> mapping, RingMode mode);

 private:
  std::mutex mu_;
  EngineCore core_;
};

}  // namespace korvane::vibrator_chunking
