/*
 * Adds and converts durations so that large values saturate instead of wrapping, and renders
 * commands, states and durations as text for logs and error messages. The writer turns its waits
 * into nanoseconds through the conversion here before passing them to a queue or a deadline.
 * Nothing here takes a lock or keeps state; each result depends on the object's own fields and the
 * arguments.
 */
#include "vibrator_writer/stream_elements.h"

#include <limits>

#include "korvane-format/format.h"

namespace korvane::vibrator_writer {

const char* DebugName(StreamState state) {
  switch (state) {
    case StreamState::kStandby: return "Standby";
    case StreamState::kIdle: return "Idle";
    case StreamState::kActive: return "Active";
    case StreamState::kError: return "Error";
  }
  // Reached when the byte holds no listed enumerator, so callers get a printable name, not null.
  return "Error";
}

std::string HapticStreamCommand::DebugString() const {
  const char* name = nullptr;
  switch (static_cast<CommandTag>(tag)) {
    case CommandTag::kReserved: return "Reserved(..)";
    case CommandTag::kStart: name = "Start"; break;
    case CommandTag::kBurst: name = "Burst"; break;
    case CommandTag::kComplete: name = "Complete"; break;
    case CommandTag::kStop: name = "Stop"; break;
    case CommandTag::kHalReservedExit: return fmt::format("HalReservedExit({})", int_payload());
  }
  // Tags are plain integers in the element, so one outside the enum is printed by number instead
  // of being trusted to have a name.
  if (name == nullptr) return fmt::format("Unknown({})", tag);
  return fmt::format("{}({})", name, payload[0] != 0);
}

Duration Duration::operator+(Duration other) const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t nanos_sum = uint64_t{nanos} + other.nanos;
  const uint64_t carry = nanos_sum / 1'000'000'000u;
  nanos_sum %= 1'000'000'000u;
  // Both comparisons subtract from the maximum first, because the sum itself could wrap. Without
  // overflow, 1.7s + 2.6s has 1'300'000'000 nanos, giving carry 1 and 300'000'000 left: 4.3s.
  if (secs > kMax - other.secs || secs + other.secs > kMax - carry) return {kMax, 999'999'999u};
  return {secs + other.secs + carry, static_cast<uint32_t>(nanos_sum)};
}

int64_t Duration::ToNanosSaturated() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Taking nanos off the limit before dividing keeps the sum below from overflowing: 9'223'372'036
  // s with 854'775'807 ns is exactly INT64_MAX, and one nanosecond more saturates.
  if (secs > static_cast<uint64_t>((kMax - nanos) / 1'000'000'000)) return kMax;
  return static_cast<int64_t>(secs) * 1'000'000'000 + nanos;
}

std::string Duration::DebugString() const {
  uint64_t whole;
  uint32_t fraction;
  int digits;
  const char* unit;
  if (secs > 0) {
    whole = secs, fraction = nanos, digits = 9, unit = "s";
  } else if (nanos >= 1'000'000u) {
    whole = nanos / 1'000'000u, fraction = nanos % 1'000'000u, digits = 6, unit = "ms";
  } else if (nanos >= 1'000u) {
    whole = nanos / 1'000u, fraction = nanos % 1'000u, digits = 3, unit = "\xC2\xB5s";
  } else {
    whole = nanos, fraction = 0, digits = 0, unit = "ns";
  }
  std::string out = fmt::format("{}", whole);
  if (fraction != 0) {
    std::string frac;
    for (int i = digits - 1; i >= 0; --i) {
      uint32_t p = 1;
      for (int k = 0; k < i; ++k) p *= 10;
      // Leading zeros are kept: 1 s and 50'000'000 ns yields "050000000", trimmed to "05", hence
      // "1.05s".
      frac += static_cast<char>('0' + (fraction / p) % 10);
    }
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

namespace {
std::string MapDebug(const std::map<int32_t, Duration>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [id, d] : map) {
    if (!first) out += ", ";
    first = false;
    fmt::format_to(out, "{}: {}", id, d.DebugString());
  }
  return out + "}";
}
}  // namespace

std::string DurationInfo::DebugString() const {
  return fmt::format("DurationInfo {{ primitive_durations: {}, preset_durations: {} }}",
                     MapDebug(primitive_durations), MapDebug(preset_durations));
}

}  // namespace korvane::vibrator_writer
