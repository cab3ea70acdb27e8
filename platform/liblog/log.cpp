/*
 * Turns log calls into header-prefixed lines and hands them to standard error or to a test sink.
 * The write and print entry points all end in WriteRecord, which filters by priority, splits the
 * text into lines and delivers them under one mutex. Error events go to their own sink when one is
 * installed, and otherwise become an ordinary record in the events buffer. Sinks run with that
 * mutex held, so a sink must not log or install another sink.
 */
#include "log/log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "log/log_test.h"

namespace {

// Replaced as a whole under g_mu, so a callback is never paired with another installation's
// cookie.
struct Sinks {
  korvane_log_sink sink = nullptr;
  korvane_log_error_sink error_sink = nullptr;
  void* cookie = nullptr;
};

std::mutex g_mu;  // serialises sinks and whole lines on standard error
Sinks g_sinks;

char PriorityLetter(int prio) {
  switch (prio) {
    case KORVANE_LOG_VERBOSE: return 'V';
    case KORVANE_LOG_DEBUG: return 'D';
    case KORVANE_LOG_INFO: return 'I';
    case KORVANE_LOG_WARN: return 'W';
    case KORVANE_LOG_ERROR: return 'E';
    case KORVANE_LOG_FATAL: return 'F';
    case KORVANE_LOG_SILENT: return 'S';
    default: return '?';
  }
}

int MinimumPriority() {
  // The environment is read once, on first use; later changes have no effect. The first character
  // alone decides, so "error" and "E" mean the same, and an unknown letter falls back to verbose.
  static const int min = [] {
    const char* v = getenv("KORVANE_LOG_LEVEL");
    if (v == nullptr || v[0] == '\0') return static_cast<int>(KORVANE_LOG_VERBOSE);
    switch (v[0]) {
      case 'V': case 'v': return static_cast<int>(KORVANE_LOG_VERBOSE);
      case 'D': case 'd': return static_cast<int>(KORVANE_LOG_DEBUG);
      case 'I': case 'i': return static_cast<int>(KORVANE_LOG_INFO);
      case 'W': case 'w': return static_cast<int>(KORVANE_LOG_WARN);
      case 'E': case 'e': return static_cast<int>(KORVANE_LOG_ERROR);
      case 'F': case 'f': return static_cast<int>(KORVANE_LOG_FATAL);
      case 'S': case 's': return static_cast<int>(KORVANE_LOG_SILENT);
      default: return static_cast<int>(KORVANE_LOG_VERBOSE);
    }
  }();
  return min;
}

std::string Header(int prio, const char* tag) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[96];
  // tm_mon counts from 0, hence the + 1. Nanoseconds are cut to milliseconds: 45678901 prints as
  // 045.
  snprintf(buf, sizeof(buf), "%02d-%02d %02d:%02d:%02d.%03ld %5d %5d %c ", tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000, static_cast<int>(getpid()),
           static_cast<int>(syscall(SYS_gettid)), PriorityLetter(prio));
  std::string out(buf);
  out += tag != nullptr ? tag : "";
  out += ": ";
  return out;
}

// Writes one record per line of `text`.
int WriteRecord(int buf_id, int prio, const char* tag, const char* text) {
  // Fatal records pass even when the minimum is S, which ranks above F.
  if (prio < MinimumPriority() && prio != KORVANE_LOG_FATAL) return 0;
  if (text == nullptr) text = "";
  // Callers may still need errno after logging, and the calls below can change it.
  const int saved_errno = errno;
  size_t len = strlen(text);
  while (len > 0 && text[len - 1] == '\n') --len;
  // Built once, so the lines of one message share a timestamp.
  const std::string header = Header(prio, tag);
  std::lock_guard<std::mutex> lock(g_mu);
  size_t start = 0;
  // Runs at least once, so empty text still yields one record. For "first\nsecond" the first pass
  // ends at 5, the second covers 6 to 12, and start becomes 13, past len. An empty line in the
  // middle yields an empty record.
  do {
    size_t end = start;
    while (end < len && text[end] != '\n') ++end;
    std::string message(text + start, end - start);
    std::string line = header + message;
    if (g_sinks.sink != nullptr) {
      // The pointers refer to locals of this pass, so a sink must copy what it wants to keep.
      korvane_log_record record{buf_id, prio, tag, message.c_str(), line.c_str()};
      g_sinks.sink(&record, g_sinks.cookie);
    } else {
      // The line feed joins the string so that the line goes out in a single write.
      line += '\n';
      (void)!write(STDERR_FILENO, line.data(), line.size());
    }
    start = end + 1;
  } while (start < len);
  errno = saved_errno;
  // Counts the text without its trailing line feeds; headers are not included.
  return static_cast<int>(len);
}

}  // namespace

extern "C" {

int __korvane_log_write(int prio, const char* tag, const char* text) {
  return WriteRecord(KORVANE_LOG_ID_MAIN, prio, tag, text);
}

int __korvane_log_buf_write(int buf_id, int prio, const char* tag, const char* text) {
  if (buf_id < KORVANE_LOG_ID_MAIN || buf_id > KORVANE_LOG_ID_CRASH) return -EINVAL;
  return WriteRecord(buf_id, prio, tag, text);
}

int __korvane_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  char small[1024];
  // The first vsnprintf consumes its argument list, so it works on a copy and leaves ap for a
  // second pass.
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (n < 0) return -EINVAL;
  // n excludes the terminator: 1023 characters fit in the buffer, 1024 need the larger string.
  if (static_cast<size_t>(n) < sizeof(small)) return __korvane_log_write(prio, tag, small);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap);
  return __korvane_log_write(prio, tag, big.c_str());
}

int __korvane_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = __korvane_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return r;
}

int __korvane_log_error_write(int tag, const char* sub_tag, int32_t uid, const char* data,
                              uint32_t data_len) {
  {
    // This lock must end with the block, because WriteRecord below takes the same non-recursive
    // mutex.
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_sinks.error_sink != nullptr) {
      korvane_log_error_event event{tag, sub_tag, uid, data, data != nullptr ? data_len : 0};
      g_sinks.error_sink(&event, g_sinks.cookie);
      return 0;
    }
  }
  char text[160];
  snprintf(text, sizeof(text), "error event 0x%x [%s] uid=%d len=%u", static_cast<unsigned>(tag),
           sub_tag != nullptr ? sub_tag : "", static_cast<int>(uid),
           data != nullptr ? static_cast<unsigned>(data_len) : 0u);
  return WriteRecord(KORVANE_LOG_ID_EVENTS, KORVANE_LOG_INFO, "errorevent", text) < 0 ? -EIO : 0;
}

int __korvane_log_is_loggable(int prio, const char* /*tag*/, int default_prio) {
  int min = MinimumPriority();
  if (default_prio > min) min = default_prio;
  return prio >= min ? 1 : 0;
}

void __korvane_log_set_test_sink(korvane_log_sink sink, korvane_log_error_sink error_sink,
                                 void* cookie) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sinks = Sinks{sink, error_sink, cookie};
}

}  // extern "C"
