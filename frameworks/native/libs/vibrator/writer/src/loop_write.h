// The write loop's thread body and what it works on (internal).
#pragma once

#include <chrono>
#include <memory>

#include "vibrator_writer/haptic_output_stream_writer.h"

namespace korvane::vibrator_writer::internal {

constexpr Duration kCommandReplyTimeout = Duration::FromMillis(300);
constexpr Duration kPacingSlack = Duration::FromMillis(500);
constexpr int64_t kQueueWriteTimeoutNs = 10'000'000;  // 10 ms

// What one run of the loop shares with its writer, and copies of the
// writer's parameters. Never the writer itself.
struct LoopContext {
  std::shared_ptr<WriterShared> shared;
  std::shared_ptr<HapticOutputStreamWriter::FetchSlot> fetch;
  Sender<CallbackEvent> events;
  HapticOutputStreamWriter::Params params;
};

void loop_write(LoopContext ctx);

// The monotonic time `d` after `from`, or the far future when that cannot be
// represented.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point from,
                                                    Duration d);

// "Some(n)" or "None".
std::string OptionText(const std::optional<size_t>& value);

}  // namespace korvane::vibrator_writer::internal
