// The platform log: one line per record, written to standard error as
//   MM-DD hh:mm:ss.mmm  PID  TID P TAG: MESSAGE
// where P is the priority letter (V D I W E F). A message with several lines
// is written as several records with the same header; a trailing line feed is
// dropped.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum korvane_LogPriority {
  KORVANE_LOG_UNKNOWN = 0,
  KORVANE_LOG_DEFAULT = 1,
  KORVANE_LOG_VERBOSE = 2,
  KORVANE_LOG_DEBUG = 3,
  KORVANE_LOG_INFO = 4,
  KORVANE_LOG_WARN = 5,
  KORVANE_LOG_ERROR = 6,
  KORVANE_LOG_FATAL = 7,
  KORVANE_LOG_SILENT = 8,
} korvane_LogPriority;

typedef enum korvane_LogBuffer {
  KORVANE_LOG_ID_MAIN = 0,
  KORVANE_LOG_ID_RADIO = 1,
  KORVANE_LOG_ID_EVENTS = 2,
  KORVANE_LOG_ID_SYSTEM = 3,
  KORVANE_LOG_ID_CRASH = 4,
} korvane_LogBuffer;

// Each returns the number of bytes written, or a negative errno.
int __korvane_log_write(int prio, const char* tag, const char* text);
int __korvane_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __korvane_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int __korvane_log_buf_write(int buf_id, int prio, const char* tag, const char* text);

// Records an entry in the error event log (security-relevant events such as
// a peer handing over malformed shared memory). `data` may be null.
int __korvane_log_error_write(int tag, const char* sub_tag, int32_t uid, const char* data,
                              uint32_t data_len);

// True when a record of `prio` for `tag` would be written. Records below the
// process minimum (KORVANE_LOG_LEVEL in the environment: V, D, I, W, E, F or
// S; default V) are dropped.
int __korvane_log_is_loggable(int prio, const char* tag, int default_prio);

#ifdef __cplusplus
}
#endif
