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
    const Duration window = calculate_packets_duration(packets, p.duration_info);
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

    if (!WriteDataElements(op.data_queue, packets)) {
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

bool WriteDataElements(ErasedMessageQueue& data_queue, const std::vector<HapticPacket>& packets) {
  // One contiguous buffer, one blocking write per window. Each element is
  // written once, field by field (tag, packet, zero tail), never first
  // initialised and then overwritten. Small windows (the usual case) use
  // the stack; larger ones the heap, where running out of memory ends the
  // process, as everywhere else in the library.
  static_assert(offsetof(HapticStreamData, packet) == 4 && sizeof(HapticPacket) == 40);
  constexpr size_t kOnStack = 16;
  const size_t count = packets.size();
  // Every byte that is written to the queue is filled below first (gcc
  // cannot see that through the queue's call).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  alignas(8) uint8_t local[kOnStack * sizeof(HapticStreamData)];
  std::unique_ptr<uint8_t[]> heap;
  uint8_t* const buffer =
      count <= kOnStack ? local : (heap.reset(new uint8_t[count * sizeof(HapticStreamData)]), heap.get());
  uint8_t* out = buffer;
  for (const HapticPacket& packet : packets) {
    const int32_t tag = HapticStreamData::kPacketTag;
    memcpy(out, &tag, 4);
    memcpy(out + 4, &packet, 40);
    memset(out + 44, 0, 24);
    out += sizeof(HapticStreamData);
  }
  return data_queue.writeBlocking(buffer, count, internal::kQueueWriteTimeoutNs);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

Duration calculate_packets_duration(const std::vector<HapticPacket>& packets,
                                    const std::optional<DurationInfo>& duration_info) {
  // Whole milliseconds are summed as integers and turned into a duration
  // once; mapped durations are added as they are.
  uint64_t millis = 0;
  Duration total;
  const auto add_ms = [&](int32_t ms) {
    if (ms > 0) millis += static_cast<uint64_t>(ms);
  };
  // The playing time of a primitive or effect `id` from `table`, 100 ms when
  // unknown.
  const auto add_known = [&](int32_t id, const char* kind, auto table, auto text) {
    if (!duration_info) {
      WLOG_DEBUG("Missing DurationInfo for {} {}, falling back to {}", kind, text(id),
                 kFallbackDuration);
      millis += kFallbackMillis;
      return;
    }
    const std::map<int32_t, Duration>& known = (*duration_info).*table;
    if (auto it = known.find(id); it != known.end()) {
      total += it->second;
      return;
    }
    WLOG_DEBUG("Missing duration info for {} {}, falling back to {}", kind, id, kFallbackDuration);
    millis += kFallbackMillis;
  };
  for (const HapticPacket& packet : packets) {
    if (packet.is_pwle()) [[likely]] {  // what the engine renders
      add_ms(packet.duration_ms());
      continue;
    }
    const auto field = [&](size_t index) { return static_cast<int32_t>(packet.payload[index]); };
    switch (packet.tag) {
      case 1:  // composite primitive: delay, then the primitive itself
        add_ms(field(0));
        add_known(field(1), "composite primitive", &DurationInfo::primitive_durations,
                  [](int32_t id) { return vib::to_string(static_cast<vib::CompositePrimitive>(id)); });
        break;
      case 2:
        add_ms(field(1));
        break;
      case 3:  // predefined effect
        add_known(field(0), "predefined effect", &DurationInfo::preset_durations,
                  [](int32_t id) { return vib::to_string(static_cast<vib::Effect>(id)); });
        break;
      default:  // 0 and tags the writer does not know play for no time (4 is above)
        break;
    }
  }
  return total + Duration::FromMillis(millis);
}

}  // namespace korvane::vibrator_writer
