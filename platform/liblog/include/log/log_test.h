// Test hooks of the platform log. Never included by shipped code.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

extern "C" {
struct korvane_log_record {
  int buffer;  // korvane_LogBuffer
  int prio;
  const char* tag;
  const char* message;  // one line, without line feed
  const char* line;     // the formatted line as written, without line feed
};
struct korvane_log_error_event {
  int tag;
  const char* sub_tag;
  int32_t uid;
  const char* data;
  uint32_t data_len;
};
typedef void (*korvane_log_sink)(const korvane_log_record* record, void* cookie);
typedef void (*korvane_log_error_sink)(const korvane_log_error_event* event, void* cookie);

// Installs a sink that receives every record (and error event) in place of
// standard error; null restores standard error. Not thread-safe against
// concurrent installs.
void __korvane_log_set_test_sink(korvane_log_sink sink, korvane_log_error_sink error_sink,
                                 void* cookie);
}

namespace korvane::logtest {

struct Record {
  int buffer;
  int prio;
  std::string tag;
  std::string message;
  std::string line;
};

struct ErrorEvent {
  int tag;
  std::string sub_tag;
  int32_t uid;
  std::string data;
};

// Captures every record and error event written while it lives.
class LogCapture {
 public:
  LogCapture() { __korvane_log_set_test_sink(&OnRecord, &OnError, this); }
  ~LogCapture() { __korvane_log_set_test_sink(nullptr, nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  std::vector<ErrorEvent> error_events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // The messages of all records, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Record& r : records()) out.push_back(r.message);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
    events_.clear();
  }

 private:
  static void OnRecord(const korvane_log_record* r, void* cookie) {
    auto* self = static_cast<LogCapture*>(cookie);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->records_.push_back({r->buffer, r->prio, r->tag ? r->tag : "", r->message, r->line});
  }
  static void OnError(const korvane_log_error_event* e, void* cookie) {
    auto* self = static_cast<LogCapture*>(cookie);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->events_.push_back({e->tag, e->sub_tag ? e->sub_tag : "", e->uid,
                             e->data ? std::string(e->data, e->data_len) : std::string()});
  }

  mutable std::mutex mu_;
  std::vector<Record> records_;
  std::vector<ErrorEvent> events_;
};

}  // namespace korvane::logtest
