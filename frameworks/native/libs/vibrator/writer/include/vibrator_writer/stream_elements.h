// The three queue elements a haptic output stream exchanges with the
// vibrator service, the writer's states, and the durations that pace it.
//
// Each element is exactly one queue slot; their in-memory form is their wire
// form (little-endian, packed to 4 bytes), so they are copied as bytes.
#pragma once

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>

#include "vibrator_chunking/haptic_packet.h"

namespace korvane::vibrator_writer {

using vibrator_chunking::HapticPacket;

// The writer's own view of the stream.
enum class StreamState : uint8_t {
  kStandby = 0,  // built, not started, or stopped
  kIdle = 1,     // started; no burst in flight, or the last stream completed
  kActive = 2,   // bursts are being played
  kError = 3,    // only a new writer leaves it
};
const char* DebugName(StreamState state);

// What the write loop is waiting for.
enum class ReplyState : uint8_t {
  kWaiting = 0,
  kBurstReady = 1,
  kCompleteReady = 2,
  kError = 3,
  kStopped = 4,
};

// The service's states as replies carry them (its `State` enum).
enum HalState : int32_t {
  kHalStandby = 1,
  kHalIdle = 2,
  kHalActive = 3,
};

enum class CommandTag : int32_t {
  kReserved = 0,
  kStart = 1,
  kBurst = 2,
  kComplete = 3,
  kStop = 4,
  kHalReservedExit = 5,
};

struct HapticStreamCommand {
  int32_t tag = 0;
  uint8_t payload[32] = {};

  // A command with a bool payload (Start, Burst, Complete, Stop).
  static HapticStreamCommand WithFlag(CommandTag tag, bool value) {
    HapticStreamCommand c;
    c.tag = static_cast<int32_t>(tag);
    c.payload[0] = value ? 1 : 0;
    return c;
  }
  int32_t int_payload() const {
    int32_t v;
    memcpy(&v, payload, sizeof v);
    return v;
  }
  // The alternative's name and payload, e.g. "Start(true)".
  std::string DebugString() const;
};
static_assert(sizeof(HapticStreamCommand) == 36);

struct HapticStreamReply {
  static constexpr int32_t kStatusTag = 1;  // the only alternative the writer accepts
  int32_t tag = 0;
  int32_t status = 0;
  int32_t current_state = 0;
  uint8_t unread[24] = {};
};
static_assert(sizeof(HapticStreamReply) == 36);

struct HapticStreamData {
  static constexpr int32_t kPacketTag = 1;
  int32_t tag = kPacketTag;
  HapticPacket packet;
  uint8_t zero[24] = {};
};
static_assert(sizeof(HapticStreamData) == 68);

inline constexpr int32_t kCommandSize = sizeof(HapticStreamCommand);
inline constexpr int32_t kReplySize = sizeof(HapticStreamReply);
inline constexpr int32_t kDataSize = sizeof(HapticStreamData);

// A non-negative duration with nanosecond resolution.
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // below 1'000'000'000

  static constexpr Duration FromMillis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000u};
  }
  static constexpr Duration FromNanos(uint64_t ns) {
    return {ns / 1'000'000'000u, static_cast<uint32_t>(ns % 1'000'000'000u)};
  }
  // Adds with carry from nanoseconds into seconds; saturates.
  Duration operator+(Duration other) const;
  Duration& operator+=(Duration other) { return *this = *this + other; }
  bool operator==(const Duration&) const = default;
  auto operator<=>(const Duration&) const = default;

  // For the queues: seconds * 1e9 + nanoseconds, saturated at INT64_MAX.
  int64_t ToNanosSaturated() const;
  // The value in the largest of s, ms, µs, ns in which it is at least 1,
  // with the fraction it needs: "100ms", "1.25s", "0ns".
  std::string DebugString() const;
};

// Playing times of composite primitives and predefined effects by id, used
// only to bound the writer's waits.
struct DurationInfo {
  std::map<int32_t, Duration> primitive_durations;
  std::map<int32_t, Duration> preset_durations;

  // "DurationInfo { primitive_durations: {1: 20ms}, preset_durations: {} }"
  std::string DebugString() const;
};

// "{}" in log lines prints a duration in its debug form.
inline void korvane_format_value(std::string& out, const Duration& d) { out += d.DebugString(); }

}  // namespace korvane::vibrator_writer
