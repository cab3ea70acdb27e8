// Logging helpers of the fast message queue.
#pragma once

#include <stdint.h>

#include <string_view>

namespace korvane::hardware::details {

// An ERROR line with tag "FMQ" through the platform's stream logging, when
// that logging lets ERROR through for "FMQ". errno survives the call.
void logError(std::string_view message);

// One entry in the platform's error event log (user id -1, no data).
void errorWriteLog(int tag, const char* text);

// Stops the process with "Check failed: exp <message>" when `exp` is false.
void check(bool exp, const char* message);

// Event-log tag of the queue's security-relevant entries.
inline constexpr int kSecurityEventTag = 0x534E4554;

}  // namespace korvane::hardware::details
