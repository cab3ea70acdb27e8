/*
 * Logging helpers and a check that ends the process on failure.
 */
#include "fmq/details.h"

#include <errno.h>

#include "korvane-base/logging.h"
#include "log/log.h"

namespace korvane::hardware::details {

void logError(std::string_view message) {
  // Streaming the message can change errno, which a caller may still need.
  int saved = errno;
  LOG_WITH_TAG(ERROR, "FMQ") << message;
  errno = saved;
}

void errorWriteLog(int tag, const char* text) {
  __korvane_log_error_write(tag, text, -1, nullptr, 0);
}

void check(bool exp, const char* message) {
  if (!exp) LOG_WITH_TAG(FATAL, "FMQ") << "Check failed: exp " << message;
}

}  // namespace korvane::hardware::details
