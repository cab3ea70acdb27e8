/*
 * Renders a ring of timed control points into haptic packets, one window per pull, and carries the
 * playhead, the last level point (the anchor) and the output level from pull to pull. pull_window
 * peeks at the next unread slot, chooses by its kind and time what to append, and consumes the
 * slot once it is used up, so a window cut short resumes at the same slot. Moving the playhead
 * takes or drops the points that fell due and then recomputes the level. Once desynced_ is set
 * nothing clears it and pulls return kClosed. ChunkingEngine adds the mutex.
 */
#include "vibrator_chunking/chunking_engine.h"

#include <algorithm>
#include <utility>

#include "float_math.h"
#include "korvane-logging/logging.h"
#include "ring_mapping.h"

namespace korvane::vibrator_chunking {
namespace {

using internal::SatAdd;
using internal::SatSub;

constexpr char kLogTarget[] = "vibrator_chunking::chunking_engine";

// A quiet stretch at least this long is skipped instead of rendered.
constexpr int64_t kSilentGapMs = 150;
// Consecutive underrun time after which the stream has starved.
constexpr uint32_t kStarvationMs = 1000;
// Ask for more points once no more than this much is written ahead.
constexpr int64_t kDataRequestAheadMs = 100;

// These kinds carry a level that a segment can run towards. A primitive or an end marker does not,
// so the anchor's level is held instead.
bool IsLevelPoint(ControlPointKind kind) {
  return kind == ControlPointKind::kPerceptual || kind == ControlPointKind::kPhysical;
}

// Every duration the engine emits is at most one window (an int32) long.
int32_t Duration(int64_t from_ms, int64_t to_ms) {
  // The subtraction saturates, so extreme times cannot wrap before the clamp, and an end before
  // the start gives 0.
  return static_cast<int32_t>(std::clamp<int64_t>(SatSub(to_ms, from_ms), 0, INT32_MAX));
}

}  // namespace

// The mapping must not be null. mapping_ is declared before slot_count_ and so is initialised
// first; slot_count_ has to read from the member because the parameter has been moved from.
EngineCore::EngineCore(std::unique_ptr<internal::RingMapping> mapping, RingMode mode)
    : mapping_(std::move(mapping)), slot_count_(mapping_->slot_count()), mode_(mode) {}

// Defined here because the header only forward-declares RingMapping, and unique_ptr needs the
// complete type to delete it.
EngineCore::~EngineCore() = default;

ControlPoint EngineCore::read_slot(uint32_t index) const { return mapping_->read_slot(index); }

// Looks without consuming, so repeated calls return the same slot until consume is called. The
// unsigned difference survives the counter's wrap: 2 written against 0xFFFFFFFF read means 3
// unread.
EngineCore::Peek EngineCore::peek_next(ControlPoint& point) {
  if (desynced_) return Peek::kDesynced;
  const uint32_t written = mapping_->load_write_count();
  if (written == read_count_) return Peek::kNone;
  // More unread slots than the ring holds: the producer overwrote some.
  if (written - read_count_ > slot_count_) {
    desynced_ = true;
    return Peek::kDesynced;
  }
  point = read_slot(read_count_);
  // The slot may have been overwritten while it was copied.
  if (mapping_->load_write_count() - read_count_ > slot_count_ || !IsValidKind(point.kind) ||
      (last_consumed_ms_ && point.time_ms < *last_consumed_ms_)) {
    // Equal times are accepted, earlier ones are not: after a point at 80 ms, another at 80 passes
    // and one at 60 desynchronises the engine.
    desynced_ = true;
    return Peek::kDesynced;
  }
  return Peek::kPoint;
}

// Later peeks use the private count; the shared word is written just to tell the producer which
// slots are free.
void EngineCore::consume(const ControlPoint& point) {
  ++read_count_;
  mapping_->store_read_count(read_count_);
  last_consumed_ms_ = point.time_ms;
}

// Converts at the playhead, not at the point's own time, so a running modifier ramp counts as it
// stands now. position_ms_ must therefore be up to date before the call.
void EngineCore::consume_as_anchor(const ControlPoint& point) {
  render_.set_last_level(render_.to_physical_at(point, position_ms_));
  anchor_ = point;
  consume(point);
}

// Stops at the first slot that is not yet due, leaving it unread. Several due level points each
// replace the anchor in turn, so the last one wins.
void EngineCore::consume_due_points() {
  ControlPoint p;
  while (peek_next(p) == Peek::kPoint) {
    if (p.kind == ControlPointKind::kEndMarker || p.time_ms > position_ms_) return;
    if (p.kind == ControlPointKind::kPrimitive) {
      // One exactly at the playhead is left for the next window to emit;
      // earlier ones have passed and are dropped.
      if (p.time_ms == position_ms_) return;
      consume(p);
      continue;
    }
    consume_as_anchor(p);
  }
}

// Gives the level the playhead would have reached by playing up to here: silence before the first
// level point, a place on the segment if a level point follows, else the anchor's level. The last
// frequency is kept in the silent case because later silent packets need one.
void EngineCore::sync_level_to_playhead() {
  if (!anchor_) {
    render_.last_amplitude = 0.0f;
    return;
  }
  ControlPoint next;
  if (peek_next(next) == Peek::kPoint && IsLevelPoint(next.kind)) {
    render_.set_last_level(render_.evaluate_segment_at(*anchor_, next, position_ms_));
  } else {
    render_.set_last_level(render_.to_physical_at(*anchor_, position_ms_));
  }
}

void EngineCore::advance_playhead(int64_t delta_ms) {
  if (delta_ms < 1) return;
  // The new position must be in place before the next steps, which compare points with it and
  // evaluate the level at it.
  position_ms_ = SatAdd(position_ms_, delta_ms);
  pending_presets_.clear();
  underrun_ms_ = 0;
  consume_due_points();
  sync_level_to_playhead();
}

void EngineCore::seek_to(int64_t position_ms) {
  if (mode_ != RingMode::kSeekable) return;
  position_ms_ = std::max<int64_t>(position_ms, 0);
  // Replay starts again from slot 0, whose time may lie before the last consumed one; without this
  // reset the order check in peek_next would desynchronise the engine.
  last_consumed_ms_.reset();
  anchor_.reset();
  read_count_ = 0;
  data_request_sent_ = false;
  underrun_ms_ = 0;
  pending_presets_.clear();
  consume_due_points();
  sync_level_to_playhead();
  // Publishes the count even when no point was due and consume was never called.
  mapping_->store_read_count(read_count_);
}

void EngineCore::inject_preset(int32_t primitive_id, float scale) {
  if (desynced_) return;
  pending_presets_.push_back({primitive_id, scale});
}

// Returns the stream to time 0 and slot 0 but keeps the profile, the scaling and the last known
// frequency. The producer's count must restart too: if more than slot_count_ slots still appear
// written, the next peek desynchronises the engine.
void EngineCore::flush() {
  if (desynced_) return;
  position_ms_ = 0;
  newest_written_ms_ = 0;
  last_consumed_ms_.reset();
  anchor_.reset();
  read_count_ = 0;
  mapping_->store_read_count(0);
  render_.modifier.reset();
  // Forgetting the sequence lets the next window take a block with a nonzero sequence again, even
  // one already applied before the flush.
  modifier_seq_seen_ = 0;
  std::vector<Preset>().swap(pending_presets_);
  render_.last_amplitude = 0.0f;
  underrun_ms_ = 0;
  data_request_sent_ = false;
  resume_pending_ = false;
}

// Leaves the playhead and the last level alone; pull_window uses that level to restart the output.
void EngineCore::prepare_resume() {
  pending_presets_.clear();
  underrun_ms_ = 0;
  resume_pending_ = true;
}

void EngineCore::set_scaling(float scale_factor, float adaptive_scale) {
  render_.scale_factor = scale_factor;
  render_.adaptive_scale = adaptive_scale;
}

void EngineCore::set_profile(std::optional<FoamProfile> profile) {
  // Seeds an unknown frequency with the resonance, so silent packets can be built before any point
  // has played. A resonance of NaN leaves it unknown.
  if (profile && isnan(render_.last_frequency_hz)) {
    render_.last_frequency_hz = profile->resonant_frequency_hz();
  }
  render_.profile = std::move(profile);
}

void EngineCore::sample_modifier() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint32_t seq = mapping_->load_modifier_seq();
    if (seq == modifier_seq_seen_) return;
    std::optional<internal::ModifierBlock> block = mapping_->read_modifier_block(seq);
    if (!block) continue;  // the producer is rewriting it; a later window takes it
    // The new ramp starts from the values in force now, so there is no jump: if an unfinished ramp
    // stands at gain 0.75, the next one starts at 0.75. With no earlier modifier it starts from
    // the neutral gain 1 and offset 0.
    LevelModifier::Values in_force = render_.modifier ? render_.modifier->effective_at(position_ms_)
                                                      : LevelModifier::Values{1.0f, 0.0f};
    render_.modifier = LevelModifier{.kind = block->kind,
                                     .gain = block->gain,
                                     .offset = block->offset,
                                     .ramp_ms = block->ramp_ms,
                                     .start_gain = in_force.gain,
                                     .start_offset = in_force.offset,
                                     .start_ms = position_ms_};
    modifier_seq_seen_ = block->seq;
    return;
  }
}

// Hands out one request and then stays quiet until data_request_sent_ is cleared, so the producer
// is not asked again in every window.
std::optional<DataRequest> EngineCore::arm_data_request() {
  if (data_request_sent_) return std::nullopt;
  data_request_sent_ = true;
  return DataRequest{newest_written_ms_, position_ms_};
}

std::optional<DataRequest> EngineCore::check_data_request() {
  if (!streaming() || desynced_) return std::nullopt;
  const uint32_t written = mapping_->load_write_count();
  if (written == read_count_) return arm_data_request();
  const uint32_t newest = written - 1;
  const ControlPoint p = read_slot(newest);
  if (mapping_->load_write_count() - newest > slot_count_) {
    data_request_sent_ = false;  // overwritten while copied: look again next window
    return std::nullopt;
  }
  // The producer has finished the effect, so there is nothing more to ask for.
  if (p.kind == ControlPointKind::kEndMarker) return std::nullopt;
  newest_written_ms_ = p.time_ms;
  // With the newest point at 400 ms, a request goes out from playhead 300 on; at 299 there are 101
  // ms ahead and the latch is released for the next shortage.
  if (SatSub(newest_written_ms_, position_ms_) <= kDataRequestAheadMs) return arm_data_request();
  data_request_sent_ = false;
  return std::nullopt;
}

void EngineCore::emit_silence(std::vector<HapticPacket>& out, int64_t until_ms) {
  if (SatSub(until_ms, position_ms_) < 1) return;
  if (render_.frequency_known()) {
    render_.push_pwle_packet(out, {0.0f, render_.last_frequency_hz},
                             Duration(position_ms_, until_ms));
  }
  // Time passes even when no frequency is known and no packet could be written.
  position_ms_ = until_ms;
}

void EngineCore::close_window(std::vector<HapticPacket>& out, size_t keep, int32_t duration_ms) {
  // Packets before keep, such as this pull's presets, survive.
  out.resize(keep);
  if (render_.frequency_known()) {
    out.push_back(HapticPacket::Pwle(0.0f, render_.last_frequency_hz, duration_ms));
  }
  render_.last_amplitude = 0.0f;
  resume_pending_ = false;
}

PullResult EngineCore::pull_window(int32_t duration_ms, std::optional<size_t> max_packets,
                                   std::vector<HapticPacket>& out) {
  // Presets are not emitted either once the engine is desynchronised.
  if (desynced_) return {PullStatus::kClosed, std::nullopt};
  const int32_t d = std::max<int32_t>(duration_ms, 0);

  size_t cap = SIZE_MAX;
  // The limit counts packets added by this call, not those already in out. A sum that overflows
  // size_t becomes no practical limit.
  if (max_packets && __builtin_add_overflow(out.size(), *max_packets, &cap)) cap = SIZE_MAX;
  auto at_limit = [&] { return max_packets && out.size() >= cap; };

  // Presets first, as many as fit; the rest wait for the next window.
  if (!pending_presets_.empty()) {
    std::vector<Preset> taken;
    taken.swap(pending_presets_);
    const size_t room = cap > out.size() ? cap - out.size() : 0;
    if (taken.size() > room) {
      // With 5 presets waiting and a limit of 3, the first 3 go out now and the last 2 stay queued
      // in order.
      pending_presets_.assign(taken.begin() + static_cast<ptrdiff_t>(room), taken.end());
      taken.resize(room);
    }
    for (const Preset& preset : taken) {
      render_.push_composite_packet(out, 0, preset.primitive_id, preset.scale);
    }
  }
  // If presets fill the limit, the playhead does not move, so the time of this window is rendered
  // by a later pull.
  if (at_limit()) return {PullStatus::kRendered, check_data_request()};

  // After a stop, pick the level up again before moving on.
  if (resume_pending_) {
    resume_pending_ = false;
    if (render_.last_amplitude > 0.0f && render_.frequency_known()) {
      // Spends the whole window holding the old level; the playhead stays put and the next pull
      // continues from there.
      out.push_back(HapticPacket::Pwle(render_.last_amplitude, render_.last_frequency_hz, d));
      return {PullStatus::kRendered, check_data_request()};
    }
  }

  sample_modifier();

  const int64_t end = SatAdd(position_ms_, d);
  // Marks where this window's timeline packets begin, after the presets. Closing or starving cuts
  // back to this index, and the silent-gap test compares against it.
  const size_t first = out.size();
  PullStatus status = PullStatus::kRendered;

  while (position_ms_ < end) {
    if (at_limit()) break;
    if (desynced_) {
      close_window(out, first, d);
      return {PullStatus::kClosed, std::nullopt};
    }
    ControlPoint p;
    const Peek peek = peek_next(p);
    if (peek == Peek::kNone) {
      if (!streaming()) {
        desynced_ = true;  // the whole effect was meant to be in the ring
        close_window(out, first, d);
        return {PullStatus::kClosed, std::nullopt};
      }
      status = PullStatus::kUnderrun;
      // Holds a level only if something was consumed before. On a stream that has not started, the
      // playhead waits for the first point instead of running past it.
      if (last_consumed_ms_ && end - position_ms_ >= 1 && render_.frequency_known()) {
        const Level held = anchor_ ? render_.to_physical_at(*anchor_, end) : render_.last_level();
        render_.push_pwle_packet(out, held, Duration(position_ms_, end));
        position_ms_ = end;
      }
      break;
    }
    if (peek == Peek::kDesynced) {
      close_window(out, first, d);
      return {PullStatus::kClosed, std::nullopt};
    }

    if (p.kind == ControlPointKind::kPrimitive) {
      if (p.time_ms >= end) {
        // Play up to the window's end; the primitive waits, unread.
        if (!anchor_) {
          emit_silence(out, end);
        } else if (end - position_ms_ >= 1 && render_.frequency_known()) {
          render_.push_pwle_packet(out, render_.to_physical_at(*anchor_, end),
                                   Duration(position_ms_, end));
          position_ms_ = end;
        }
        break;
      }
      // A late primitive gets delay 0. With the playhead at 40 and the primitive at 50 the delay
      // is 10; the playhead stays at 40, so the next segment still starts there.
      const int32_t delay = Duration(position_ms_, std::max(p.time_ms, position_ms_));
      render_.push_composite_packet(out, delay, p.primitive_id(), p.value_a);
      consume(p);
      continue;
    }

    // The marker's time is not looked at, and the slot stays unread, so further pulls report the
    // end again.
    if (p.kind == ControlPointKind::kEndMarker) {
      if (render_.frequency_known()) {
        out.push_back(HapticPacket::Pwle(0.0f, render_.last_frequency_hz, d));
      }
      render_.last_amplitude = 0.0f;
      resume_pending_ = false;
      underrun_ms_ = 0;
      return {PullStatus::kEndOfStream, std::nullopt};
    }

    if (p.time_ms <= position_ms_) {
      // A due point becomes the anchor; the very first one also sets the
      // starting level with a zero-length packet.
      const Level level = render_.to_physical_at(p, position_ms_);
      render_.set_last_level(level);
      const bool had_anchor = anchor_.has_value();
      anchor_ = p;
      consume(p);
      if (!had_anchor) render_.push_pwle_packet(out, level, 0);
      continue;
    }

    // A point in the future. A long quiet stretch is skipped whole, but only
    // when this window has produced nothing yet.
    if (p.time_ms >= end && out.size() == first &&
        (!anchor_ || (anchor_->value_a <= 0.0f && p.value_a <= 0.0f))) {
      // Measured from the anchor, not the playhead, so the answer stays the same in each window of
      // one stretch. Between quiet points at 120 and 400 the gap is 280, and it still counts as
      // 280 when the playhead is at 360.
      const int64_t gap = SatSub(p.time_ms, anchor_ ? anchor_->time_ms : 0);
      if (gap >= kSilentGapMs) {
        status = PullStatus::kSilentGap;
        render_.last_amplitude = 0.0f;
        position_ms_ = end;
        // A point exactly at the window's end is taken now, so the next window starts from it as
        // its anchor.
        if (p.time_ms == end) consume_as_anchor(p);
        break;
      }
    }

    // A packet ends at the window's end or at the next point, whichever comes first, so a window
    // with a point inside it takes more than one pass.
    int64_t target = std::min(end, p.time_ms);
    if (anchor_) {
      // A ramp's end always falls on a packet boundary.
      const std::optional<LevelModifier>& m = render_.modifier;
      if (m && m->ramp_ms > 0) {
        // A packet is one straight line, so the bend where a ramp ends needs its own point. A 50
        // ms ramp begun at 100 splits a window from 140 to 160 into two packets of 10 ms.
        const int64_t ramp_end = SatAdd(m->start_ms, m->ramp_ms);
        if (position_ms_ < ramp_end && ramp_end < target) target = ramp_end;
      }
      render_.push_pwle_packet(out, render_.evaluate_segment_at(*anchor_, p, target),
                               Duration(position_ms_, target));
      position_ms_ = target;
      if (target >= p.time_ms) {
        // Replaces the sanitised level recorded by push_pwle_packet with the point's own converted
        // level, and sets it even if that packet was skipped.
        render_.set_last_level(render_.to_physical_at(p, target));
        anchor_ = p;
        consume(p);
      }
    } else if (target - position_ms_ >= 1) {
      // Silence until the first point; it is taken once the playhead reaches it.
      if (render_.frequency_known()) {
        render_.push_pwle_packet(out, {0.0f, render_.last_frequency_hz},
                                 Duration(position_ms_, target));
      }
      position_ms_ = target;
    }
  }

  // Runs after the loop, so the distance to the newest point is measured from the advanced
  // playhead.
  std::optional<DataRequest> request = check_data_request();

  if (status == PullStatus::kUnderrun) {
    // Counts the full window length even if part of it was rendered. With 20 ms windows the 50th
    // underrun in a row reaches 1000 ms; a window with another outcome that gets this far starts
    // the count again.
    underrun_ms_ = static_cast<uint32_t>(std::min<uint64_t>(
        static_cast<uint64_t>(underrun_ms_) + static_cast<uint32_t>(d), UINT32_MAX));
    if (underrun_ms_ >= kStarvationMs) {
      // Starved: the held level goes, one silent packet takes the window.
      out.resize(first);
      if (render_.frequency_known()) {
        out.push_back(HapticPacket::Pwle(0.0f, render_.last_frequency_hz, d));
      }
      render_.last_amplitude = 0.0f;
      resume_pending_ = false;
      status = PullStatus::kStarved;
    }
  } else {
    underrun_ms_ = 0;
  }
  return {status, request};
}

// ---------------------------------------------------------------------------

std::unique_ptr<ChunkingEngine> ChunkingEngine::from_shared_memory_fd(int32_t fd, uint32_t size,
                                                                      uint32_t mode) {
  // Checked before the cast below, so the core holds one of the two known modes.
  if (mode != static_cast<uint32_t>(RingMode::kStreaming) &&
      mode != static_cast<uint32_t>(RingMode::kSeekable)) {
    return nullptr;
  }
  std::optional<internal::RingMapping> mapping = internal::RingMapping::Map(fd, size);
  if (!mapping) return nullptr;
  return std::make_unique<ChunkingEngine>(
      std::make_unique<internal::RingMapping>(std::move(*mapping)), static_cast<RingMode>(mode));
}

ChunkingEngine::ChunkingEngine(std::unique_ptr<internal::RingMapping> mapping, RingMode mode)
    : core_(std::move(mapping), mode) {}

PullResult ChunkingEngine::pull_window(int32_t duration_ms, std::optional<size_t> max_packets,
                                       std::vector<HapticPacket>& out) {
  // Refused before the lock is taken, so the engine state and the ring stay untouched and queued
  // presets are kept.
  if (max_packets && *max_packets == 0) {
    KLOG_ERROR(kLogTarget, "pull_window called with max_packets = Some(0); expected at least 1");
    return {PullStatus::kClosed, std::nullopt};
  }
  std::lock_guard<std::mutex> lock(mu_);
  return core_.pull_window(duration_ms, max_packets, out);
}

void ChunkingEngine::advance_playhead(int64_t delta_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  core_.advance_playhead(delta_ms);
}

void ChunkingEngine::seek_to(int64_t position_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  core_.seek_to(position_ms);
}

void ChunkingEngine::inject_preset(int32_t primitive_id, float scale) {
  std::lock_guard<std::mutex> lock(mu_);
  core_.inject_preset(primitive_id, scale);
}

void ChunkingEngine::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  core_.flush();
}

void ChunkingEngine::prepare_resume() {
  std::lock_guard<std::mutex> lock(mu_);
  core_.prepare_resume();
}

void ChunkingEngine::set_scaling(float scale_factor, float adaptive_scale) {
  std::lock_guard<std::mutex> lock(mu_);
  core_.set_scaling(scale_factor, adaptive_scale);
}

void ChunkingEngine::set_profile(std::optional<FoamProfile> profile) {
  std::lock_guard<std::mutex> lock(mu_);
  core_.set_profile(std::move(profile));
}

float ChunkingEngine::last_frequency_hz() {
  std::lock_guard<std::mutex> lock(mu_);
  return core_.last_frequency_hz();
}

}  // namespace korvane::vibrator_chunking
