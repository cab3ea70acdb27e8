// A writer over the fake service, with a scripted fetch callback and a
// record of the events its dispatcher delivered.
#pragma once

#include <gtest/gtest.h>
#include <log/log_test.h>

#include <algorithm>
#include <future>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vibrator_writer/haptic_output_stream_writer.h"
#include "vibrator_writer/testing/fake_haptic_service.h"

namespace korvane::vibrator_writer {

using testing::FakeHapticService;
using testing::FakeServiceOptions;
using testing::ReplyScript;
using Clock = std::chrono::steady_clock;

// Events in delivery order ("complete", "error", "close"), and the threads
// they ran on.
class EventLog {
 public:
  void Add(std::string event) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(event));
      threads_.push_back(std::this_thread::get_id());
    }
    cv_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }
  // Waits without failing; the caller checks the result.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
  }
  size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::count(events_.begin(), events_.end(), event);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

// Windows of PWLE packets: window k holds windows[k] packets of `packet_ms`
// each; the last listed window is the end of the stream unless `endless`,
// in which case the last size repeats for ever.
struct FetchScript {
  std::vector<size_t> windows = {1};
  int32_t packet_ms = 20;
  bool endless = false;
};

class FetchLog {
 public:
  explicit FetchLog(FetchScript script) : script_(std::move(script)) {}
  bool Fetch(int32_t window_ms, std::optional<size_t> max_packets, std::vector<HapticPacket>& out) {
    std::lock_guard<std::mutex> lock(mu_);
    window_ms_ = window_ms;
    max_packets_ = max_packets;
    const size_t k = std::min(calls_, script_.windows.size() - 1);
    calls_++;
    for (size_t i = 0; i < script_.windows[k]; ++i) {
      out.push_back(HapticPacket::Pwle(0.5f, 150.0f, script_.packet_ms));
    }
    if (script_.endless) return false;
    if (calls_ >= script_.windows.size()) {
      calls_ = 0;  // a new start plays the script again
      return true;
    }
    return false;
  }
  std::optional<size_t> max_packets() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_packets_;
  }
  void set_script(FetchScript script) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(script);
    calls_ = 0;
  }

 private:
  std::mutex mu_;
  FetchScript script_;
  size_t calls_ = 0;
  int32_t window_ms_ = 0;
  std::optional<size_t> max_packets_;
};

struct HarnessOptions {
  FakeServiceOptions service;
  FetchScript fetch;
  bool completion_callback = true;
  bool error_callback = true;
  bool close_callback = true;
  // Runs before build, with the prepared writer's callback object.
  std::function<void(const std::shared_ptr<vib::IHapticOutputStreamCallback>&)> before_build;
  // Runs inside the completion callback, after it is recorded.
  std::function<void()> in_completion;
};

class Harness {
 public:
  explicit Harness(HarnessOptions options = {})
      : service(options.service),
        events(std::make_shared<EventLog>()),
        fetch(std::make_shared<FetchLog>(options.fetch)) {
    auto log = events;
    EventCallback on_error, on_close, on_complete;
    if (options.error_callback) on_error = [log] { log->Add("error"); };
    if (options.close_callback) on_close = [log] { log->Add("close"); };
    if (options.completion_callback) {
      on_complete = [log, in_completion = options.in_completion] {
        log->Add("complete");
        if (in_completion) in_completion();
      };
    }
    HapticOutputStreamWriterRaw raw = HapticOutputStreamWriter::prepare(on_error, on_close);
    service.SetCallback(raw.callback_binder());
    if (options.before_build) options.before_build(raw.callback_binder());
    vib::HapticOutputStreamSpec spec;
    spec.packetDataDurationMillis = 20;
    auto f = fetch;
    auto built = HapticOutputStreamWriterRaw::build(
        std::move(raw), kVibratorId, service.OpenSession(), spec,
        [f](int32_t ms, std::optional<size_t> max, std::vector<HapticPacket>& out) {
          return f->Fetch(ms, max, out);
        },
        on_complete, options.service.async_mode, std::nullopt);
    writer = std::move(built.writer);
    build_error = built.error;
  }
  ~Harness() {
    writer.reset();  // closes before the service goes
  }

  static constexpr int32_t kVibratorId = 1;
  FakeHapticService service;
  std::shared_ptr<EventLog> events;
  std::shared_ptr<FetchLog> fetch;
  std::shared_ptr<HapticOutputStreamWriter> writer;
  std::string build_error;
};

// Whether a captured line contains `text`.
inline bool Logged(const logtest::LogCapture& capture, const std::string& text) {
  for (const auto& m : capture.messages()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

// Waits (without failing) until a line containing `text` was captured
// `count` times.
inline bool WaitLogged(const logtest::LogCapture& capture, const std::string& text, size_t count = 1) {
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < limit) {
    size_t seen = 0;
    for (const auto& m : capture.messages()) seen += m.find(text) != std::string::npos;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits (without failing) until the writer's loop thread has finished.
inline bool WaitLoopEnded(HapticOutputStreamWriter& writer) {
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (writer.loop_running()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::vector<std::string> Cmds(std::initializer_list<const char*> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

#define EXPECT_OK(outcome)                              \
  do {                                                  \
    const ::korvane::vibrator_writer::Outcome o_ = (outcome); \
    EXPECT_TRUE(o_.ok()) << o_.message();               \
  } while (0)
#define ASSERT_OK(outcome)                              \
  do {                                                  \
    const ::korvane::vibrator_writer::Outcome o_ = (outcome); \
    ASSERT_TRUE(o_.ok()) << o_.message();               \
  } while (0)

// Milliseconds since `start`.
inline double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace korvane::vibrator_writer
