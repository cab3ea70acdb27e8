// Stream logging to the platform log.
//
//   LOG(WARNING) << "BndCache: " << path;      // tag: LOG_TAG, or the program name
//   PLOG(ERROR) << "Failed to open " << path;  // appends ": " and the errno text
//   CHECK(fd >= 0) << "no descriptor";         // FATAL "Check failed: fd >= 0 no descriptor"
//
// Records below the minimum severity (INFO unless changed) are dropped before
// their message is built. FATAL records abort the process after logging.
#pragma once

#include <errno.h>

#include <sstream>
#include <string>

namespace korvane::base {

enum LogSeverity { VERBOSE, DEBUG, INFO, WARNING, ERROR, FATAL_WITHOUT_ABORT, FATAL };

// Whether a record of `severity` for `tag` (null: the default tag) is written.
bool ShouldLog(LogSeverity severity, const char* tag);

// Sets the process minimum severity; returns the previous one.
LogSeverity SetMinimumLogSeverity(LogSeverity severity);

// One record, built through stream() and written when destroyed. A non-zero
// `error` appends ": " and strerror(error) to the message.
class LogMessage {
 public:
  LogMessage(const char* file, unsigned int line, LogSeverity severity, const char* tag,
             int error);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return buffer_; }

 private:
  const char* file_;
  unsigned int line_;
  LogSeverity severity_;
  const char* tag_;
  int error_;
  int saved_errno_;
  std::ostringstream buffer_;
};

// Swallows a stream expression of a record that is not written.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace korvane::base

#ifdef LOG_TAG
#define KORVANE_BASE_LOG_TAG LOG_TAG
#else
#define KORVANE_BASE_LOG_TAG nullptr
#endif

#define KORVANE_BASE_SEVERITY(s) ::korvane::base::s

#define LOG_WITH_TAG(severity, tag)                                                  \
  !::korvane::base::ShouldLog(KORVANE_BASE_SEVERITY(severity), tag)                  \
      ? (void)0                                                                      \
      : ::korvane::base::LogMessageVoidify() &                                       \
            ::korvane::base::LogMessage(__FILE__, __LINE__,                          \
                                        KORVANE_BASE_SEVERITY(severity), tag, 0)     \
                .stream()

#define LOG(severity) LOG_WITH_TAG(severity, KORVANE_BASE_LOG_TAG)

#define PLOG(severity)                                                               \
  !::korvane::base::ShouldLog(KORVANE_BASE_SEVERITY(severity), KORVANE_BASE_LOG_TAG) \
      ? (void)0                                                                      \
      : ::korvane::base::LogMessageVoidify() &                                       \
            ::korvane::base::LogMessage(__FILE__, __LINE__,                          \
                                        KORVANE_BASE_SEVERITY(severity),             \
                                        KORVANE_BASE_LOG_TAG, errno)                 \
                .stream()

#define CHECK(x)                                                                     \
  (__builtin_expect(!!(x), 1))                                                       \
      ? (void)0                                                                      \
      : ::korvane::base::LogMessageVoidify() &                                       \
            ::korvane::base::LogMessage(__FILE__, __LINE__, ::korvane::base::FATAL,  \
                                        KORVANE_BASE_LOG_TAG, 0)                     \
                    .stream()                                                        \
                << "Check failed: " #x << " "

#define KORVANE_BASE_CHECK_OP(a, b, op) CHECK((a)op(b)) << "(" #a "=" << (a) << ", " #b "=" << (b) << ") "
#define CHECK_EQ(a, b) KORVANE_BASE_CHECK_OP(a, b, ==)
#define CHECK_NE(a, b) KORVANE_BASE_CHECK_OP(a, b, !=)
#define CHECK_LT(a, b) KORVANE_BASE_CHECK_OP(a, b, <)
#define CHECK_LE(a, b) KORVANE_BASE_CHECK_OP(a, b, <=)
#define CHECK_GT(a, b) KORVANE_BASE_CHECK_OP(a, b, >)
#define CHECK_GE(a, b) KORVANE_BASE_CHECK_OP(a, b, >=)
