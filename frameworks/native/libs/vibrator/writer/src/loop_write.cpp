// The write loop: one run per start, paced by replies (synchronous mode) or
// by the service's burst and completion callbacks (asynchronous mode).
#include "loop_write.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "korvane-format/format.h"
#include "korvane-logging/logging.h"

namespace korvane::vibrator_writer {

#define WLOG_DEBUG(...) KLOG_DEBUG(kLogTarget, "HapticOutputStreamWriter: " __VA_ARGS__)
#define WLOG_ERROR(...) KLOG_ERROR(kLogTarget, "HapticOutputStreamWriter: " __VA_ARGS__)

namespace {

using Clock = std::chrono::steady_clock;

// Every playing time the writer does not know.
constexpr uint64_t kFallbackMillis = 100;
constexpr Duration kFallbackDuration = Duration::FromMillis(kFallbackMillis);

Duration Since(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return Duration::FromNanos(ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

bool Ended(const WriterOperator& op) {
  return op.reply_state == ReplyState::kError || op.reply_state == ReplyState::kStopped ||
         op.state == StreamState::kError;
}

}  // namespace

namespace internal {

Clock::time_point DeadlineAfter(Clock::time_point from, Duration d) {
  const int64_t room = std::numeric_limits<int64_t>::max() - from.time_since_epoch().count();
  const int64_t ns = std::min(d.ToNanosSaturated(), room);
  return from + std::chrono::nanoseconds(ns);
}

std::string OptionText(const std::optional<size_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

void loop_write(LoopContext ctx) {
  const HapticOutputStreamWriter::Params& p = ctx.params;
  WriterShared& shared = *ctx.shared;
  WriterOperator& op = shared.op;
  WLOG_DEBUG("Entering write loop for vibrator {}", p.vibrator_id);

  Duration total_packets_duration;
  std::optional<Clock::time_point> stream_start;
  bool failed = false;

  for (;;) {
    {
      std::lock_guard<std::mutex> lock(shared.mu);
      if (Ended(op)) break;
    }
    std::vector<HapticPacket> packets;
    bool is_eof;
    {
      std::lock_guard<std::mutex> lock(ctx.fetch->mu);
      is_eof = ctx.fetch->fn(p.frame_data_duration, p.max_packets_per_write, packets);
    }
    WLOG_DEBUG("fetched {} packets (max_packets={}, is_eof={}) for vibrator {}", packets.size(),
               OptionText(p.max_packets_per_write), is_eof, p.vibrator_id);
    // The elements are built with the playing time, in the same pass.
    const DataWindow elements(packets, p.duration_info);
    const Duration window = elements.playing_time();
    const Duration wait_limit = window + kPacingSlack;

    std::unique_lock<std::mutex> lock(shared.mu);
    if (Ended(op)) break;
    if (packets.empty()) {
      WLOG_ERROR("Fetched 0 packets from callback for vibrator {}", p.vibrator_id);
      failed = true;
      break;
    }
    if (p.max_packets_per_write && packets.size() > *p.max_packets_per_write) {
      WLOG_ERROR("Callback returned {} packets exceeding max_packets {} for vibrator {}",
                 packets.size(), *p.max_packets_per_write, p.vibrator_id);
      failed = true;
      break;
    }
    if (!stream_start) stream_start = Clock::now();
    total_packets_duration += window;

    if (!elements.WriteTo(op.data_queue)) {
      WLOG_ERROR("Failed to write packet to Data FMQ!");
      failed = true;
      break;
    }
    if (is_eof) {
      WLOG_DEBUG("EOF reached, sending Complete");
    } else {
      WLOG_DEBUG("sending Burst");
    }
    const HapticStreamCommand command =
        HapticStreamCommand::WithFlag(is_eof ? CommandTag::kComplete : CommandTag::kBurst, true);
    const CommandResult reply =
        send_cmd_locked(op, command, p.async_mode ? kCommandReplyTimeout : wait_limit);
    if (!reply.ok()) {
      WLOG_ERROR("Command {} failed in loop_write: {}", command.DebugString(), reply.error);
      failed = true;
      break;
    }
    if (*reply.current_state == kHalStandby || op.reply_state == ReplyState::kError ||
        op.reply_state == ReplyState::kStopped) {
      WLOG_DEBUG("Received STANDBY or stopped, exiting loop");
      break;
    }

    if (!is_eof) {
      if (op.state == StreamState::kIdle) op.state = StreamState::kActive;
      if (!p.async_mode) continue;
      const Clock::time_point deadline = DeadlineAfter(Clock::now(), wait_limit);
      while (op.reply_state == ReplyState::kWaiting && Clock::now() < deadline) {
        shared.loop_wake.wait_until(lock, deadline);
      }
      if (op.reply_state == ReplyState::kBurstReady) {
        op.reply_state = ReplyState::kWaiting;
        continue;
      }
      if (op.reply_state == ReplyState::kWaiting) {
        WLOG_ERROR("Timeout waiting for onBurstReady for vibrator {}", p.vibrator_id);
        failed = true;
      } else if (op.reply_state == ReplyState::kError) {
        op.state = StreamState::kError;
      }
      break;  // CompleteReady or Stopped: ended without an event
    }

    bool wait_for_completion = false;
    if (p.async_mode) {
      if (op.state == StreamState::kIdle) {
        if (*reply.current_state == kHalActive) {
          op.state = StreamState::kActive;
          wait_for_completion = true;
        }
      } else {
        wait_for_completion = op.state == StreamState::kActive;
      }
    }
    if (wait_for_completion) {
      const Clock::time_point deadline = DeadlineAfter(Clock::now(), wait_limit);
      auto waiting = [&] {
        return op.reply_state == ReplyState::kWaiting || op.reply_state == ReplyState::kBurstReady;
      };
      while (waiting() && Clock::now() < deadline) shared.loop_wake.wait_until(lock, deadline);
      if (waiting()) {
        WLOG_ERROR("Timeout waiting for onCompleteReady for vibrator {}", p.vibrator_id);
        failed = true;
        break;
      }
      if (op.reply_state == ReplyState::kError) op.state = StreamState::kError;
      if (op.reply_state != ReplyState::kCompleteReady) break;
    }
    WLOG_DEBUG(
        "Stream completed for vibrator {} (total_packets_duration={}, real_time_consumed={}), "
        "transitioning to IDLE",
        p.vibrator_id, total_packets_duration, Since(*stream_start));
    op.state = StreamState::kIdle;
    if (ctx.events && p.has_completion_callback) {
      (void)ctx.events.Send({CallbackEvent::kComplete, op.generation});
    }
    break;
  }

  if (failed) {
    {
      std::lock_guard<std::mutex> lock(shared.mu);
      op.reply_state = ReplyState::kError;
      op.state = StreamState::kError;
    }
    if (ctx.events) (void)ctx.events.Send({CallbackEvent::kError});
  }
  WLOG_DEBUG("Exiting write loop for vibrator {}", p.vibrator_id);
}

}  // namespace internal

namespace {

// The whole milliseconds a packet other than a PWLE point plays for, with
// the fallback for unknown primitives and effects; a mapped playing time is
// added to `mapped` instead.
uint64_t OtherPacketMillis(const HapticPacket& packet,
                           const std::optional<DurationInfo>& duration_info, Duration& mapped) {
  const auto whole_ms = [](int32_t ms) { return ms > 0 ? static_cast<uint64_t>(ms) : 0; };
  // The playing time of a primitive or effect `id` from `table`, 100 ms when
  // unknown.
  const auto known = [&](int32_t id, const char* kind, auto table, auto text) -> uint64_t {
    if (!duration_info) {
      WLOG_DEBUG("Missing DurationInfo for {} {}, falling back to {}", kind, text(id),
                 kFallbackDuration);
      return kFallbackMillis;
    }
    const std::map<int32_t, Duration>& durations = (*duration_info).*table;
    if (auto it = durations.find(id); it != durations.end()) {
      mapped += it->second;
      return 0;
    }
    WLOG_DEBUG("Missing duration info for {} {}, falling back to {}", kind, id, kFallbackDuration);
    return kFallbackMillis;
  };
  const auto field = [&](size_t index) { return static_cast<int32_t>(packet.payload[index]); };
  switch (packet.tag) {
    case 1:  // composite primitive: delay, then the primitive itself
      return whole_ms(field(0)) +
             known(field(1), "composite primitive", &DurationInfo::primitive_durations,
                   [](int32_t id) { return vib::to_string(static_cast<vib::CompositePrimitive>(id)); });
    case 2:
      return whole_ms(field(1));
    case 3:  // predefined effect
      return known(field(0), "predefined effect", &DurationInfo::preset_durations,
                   [](int32_t id) { return vib::to_string(static_cast<vib::Effect>(id)); });
    default:  // 0 and tags the writer does not know play for no time (PWLE
              // points are summed by the caller)
      return 0;
  }
}

// The playing time of `packets`, summed in order, calling `each` on every
// packet on the way. Whole milliseconds are summed as integers (kept in a
// register) and turned into a duration once; PWLE points, what the engine
// renders, are summed inline.
template <typename Each>
Duration SumPlayingTime(const std::vector<HapticPacket>& packets,
                        const std::optional<DurationInfo>& duration_info, Each each) {
  uint64_t millis = 0;
  Duration mapped;
  for (const HapticPacket& packet : packets) {
    each(packet);
    if (packet.is_pwle()) [[likely]] {
      const int32_t ms = packet.duration_ms();
      millis += ms > 0 ? static_cast<uint64_t>(ms) : 0;
    } else {
      millis += OtherPacketMillis(packet, duration_info, mapped);
    }
  }
  // Without mapped playing times (the usual case) there is nothing to add.
  if (mapped == Duration{}) return Duration::FromMillis(millis);
  return mapped + Duration::FromMillis(millis);
}

}  // namespace

DataWindow::DataWindow(const std::vector<HapticPacket>& packets,
                       const std::optional<DurationInfo>& duration_info)
    : count_(packets.size()) {
  // Each element is written once, field by field (tag, packet, zero tail),
  // never first initialised and then overwritten. Running out of memory for
  // a large window ends the process, as everywhere else in the library.
  static_assert(offsetof(HapticStreamData, packet) == 4 && sizeof(HapticPacket) == 40);
  elements_ = count_ <= kInPlace
                  ? in_place_
                  : (heap_.reset(new uint8_t[count_ * sizeof(HapticStreamData)]), heap_.get());
  uint8_t* out = elements_;
  playing_time_ = SumPlayingTime(packets, duration_info, [&out](const HapticPacket& packet) {
    const int32_t tag = HapticStreamData::kPacketTag;
    memcpy(out, &tag, 4);
    memcpy(out + 4, &packet, 40);
    memset(out + 44, 0, 24);
    out += sizeof(HapticStreamData);
  });
}

bool DataWindow::WriteTo(ErasedMessageQueue& data_queue) const {
  return data_queue.writeBlocking(elements_, count_, internal::kQueueWriteTimeoutNs);
}

Duration calculate_packets_duration(const std::vector<HapticPacket>& packets,
                                    const std::optional<DurationInfo>& duration_info) {
  return SumPlayingTime(packets, duration_info, [](const HapticPacket&) {});
}

}  // namespace korvane::vibrator_writer
