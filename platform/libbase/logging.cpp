/*
 * Filters log messages by severity and passes them to the platform log. A LogMessage collects text
 * in its buffer and writes the record from its destructor, while ShouldLog compares a severity
 * with the shared minimum that SetMinimumLogSeverity swaps.
 */
#include "korvane-base/logging.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "log/log.h"

namespace korvane::base {
namespace {

std::atomic<int> g_min_severity{INFO};

int ToPriority(LogSeverity severity) {
  switch (severity) {
    case VERBOSE: return KORVANE_LOG_VERBOSE;
    case DEBUG: return KORVANE_LOG_DEBUG;
    case INFO: return KORVANE_LOG_INFO;
    case WARNING: return KORVANE_LOG_WARN;
    case ERROR: return KORVANE_LOG_ERROR;
    case FATAL_WITHOUT_ABORT:
    case FATAL: return KORVANE_LOG_FATAL;
  }
  return KORVANE_LOG_UNKNOWN;
}

const char* DefaultTag() { return program_invocation_short_name; }

}  // namespace

bool ShouldLog(LogSeverity severity, const char* tag) {
  // Fatal severities skip both the minimum and the per-tag check, so no setting can silence them.
  if (severity >= FATAL_WITHOUT_ABORT) return true;
  if (severity < g_min_severity.load(std::memory_order_relaxed)) return false;
  return __korvane_log_is_loggable(ToPriority(severity), tag != nullptr ? tag : DefaultTag(),
                                   KORVANE_LOG_VERBOSE) != 0;
}

LogSeverity SetMinimumLogSeverity(LogSeverity severity) {
  return static_cast<LogSeverity>(g_min_severity.exchange(severity));
}

LogMessage::LogMessage(const char* file, unsigned int line, LogSeverity severity, const char* tag,
                       int error)
    : file_(file), line_(line), severity_(severity), tag_(tag), error_(error),
      saved_errno_(errno) {}

// Emits the gathered text. FATAL aborts here and does not return, whereas FATAL_WITHOUT_ABORT
// takes the ordinary path at fatal priority. The errno captured at construction is restored last,
// after the calls that could change it.
LogMessage::~LogMessage() {
  if (error_ != 0) buffer_ << ": " << strerror(error_);
  std::string message = buffer_.str();
  const char* tag = tag_ != nullptr ? tag_ : DefaultTag();
  if (severity_ == FATAL) {
    // Say where the process died.
    std::string located = std::string(file_) + ":" + std::to_string(line_) + "] " + message;
    __korvane_log_write(KORVANE_LOG_FATAL, tag, located.c_str());
    abort();
  }
  __korvane_log_write(ToPriority(severity_), tag, message.c_str());
  errno = saved_errno_;
}

}  // namespace korvane::base
