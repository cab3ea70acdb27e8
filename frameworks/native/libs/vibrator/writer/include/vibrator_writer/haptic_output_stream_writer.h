// HapticOutputStreamWriter: drives one haptic output stream session of the
// vibrator service over its command, reply and data queues.
//
// Creation takes two steps around the service's openHapticOutputStream:
//
//   HapticOutputStreamWriterRaw raw = HapticOutputStreamWriter::prepare(on_error, nullptr);
//   manager->openHapticOutputStream(config, raw.callback_binder(), &session);
//   BuildResult built = HapticOutputStreamWriterRaw::build(std::move(raw), id, std::move(session),
//                                                          spec, fetch, on_complete, async, {});
//   built.writer->start();  ...  built.writer->stop();
//
// Threads. `start` spawns a write-loop thread per run; `build` starts a
// dispatcher thread that runs the completion, error and close callbacks, so
// they never run on a binder thread, on the loop thread or under a writer
// lock. The service's callbacks reach the writer on binder threads through
// a WriterSlot, which collects an error or close that arrives before the
// writer exists.
//
// Lock order: `loop_thread` before the operator mutex; the slot mutex and
// the fetch mutex are never held together with another writer lock.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmq/ErasedMessageQueue.h>
#include <ifgen/korvane/hardware/vibrator.h>

#include "vibrator_writer/channel.h"
#include "vibrator_writer/stream_elements.h"
#include "vibrator_writer/thread.h"

namespace korvane::vibrator_writer {

namespace vib = ::ifgen::korvane::hardware::vibrator;

inline constexpr char kLogTarget[] = "vibrator_v5_writer::stream";

// Success, or failure with a message.
class [[nodiscard]] Outcome {
 public:
  static Outcome Ok() { return Outcome(std::nullopt); }
  static Outcome Fail(std::string message) { return Outcome(std::move(message)); }
  bool ok() const { return !message_; }
  const std::string& message() const { return *message_; }

 private:
  explicit Outcome(std::optional<std::string> message) : message_(std::move(message)) {}
  std::optional<std::string> message_;
};

// Renders the next window: (window length in ms, optional packet limit,
// vector to append to) -> whether these are the stream's last packets.
using FetchCallback =
    std::function<bool(int32_t window_ms, std::optional<size_t> max_packets,
                       std::vector<HapticPacket>& packets)>;
using EventCallback = std::function<void()>;

// A message from the writer to its dispatcher thread.
struct CallbackEvent {
  enum Kind : uint8_t { kComplete = 0, kError = 1, kClose = 2 };
  Kind kind;
  uint64_t generation = 0;  // kComplete: the writer's generation at completion
};

// The state the write loop, the dispatcher, the callbacks and the writer's
// own operations share, guarded by `mu`.
struct WriterOperator {
  uint64_t generation = 0;
  std::optional<std::thread::id> callback_thread;
  ErasedMessageQueue command_queue;
  ErasedMessageQueue reply_queue;
  ErasedMessageQueue data_queue;
  ReplyState reply_state = ReplyState::kWaiting;
  StreamState state = StreamState::kStandby;
  bool in_callback = false;
};

struct WriterShared {
  WriterShared(ErasedMessageQueue command, ErasedMessageQueue reply, ErasedMessageQueue data)
      : op{0, std::nullopt, std::move(command), std::move(reply), std::move(data)} {}
  std::mutex mu;
  WriterOperator op;                     // guarded by mu
  std::condition_variable loop_wake;     // the write loop's waits
  std::condition_variable callback_done; // a completion callback returned
};

// The result of a command exchange: the reply's currentState, or a message.
struct CommandResult {
  std::optional<int32_t> current_state;
  std::string error;
  bool ok() const { return current_state.has_value(); }
};

// The queue over one of a session's descriptors, built without resetting its
// counters. A descriptor whose quantum is not `element_size` gives a queue
// that fails every transfer.
ErasedMessageQueue OpenSessionQueue(
    const decltype(vib::HapticOutputStreamSession::commandQueue)& desc, size_t element_size);

// One command/reply exchange with `op`'s mutex held: the command is written
// within 10 ms, the reply awaited for `reply_timeout` (zero counts as 1 ns).
CommandResult send_cmd_locked(WriterOperator& op, const HapticStreamCommand& command,
                              Duration reply_timeout);

// The playing time of a window of packets, for the writer's wait limits.
Duration calculate_packets_duration(const std::vector<HapticPacket>& packets,
                                    const std::optional<DurationInfo>& duration_info);

// One window of packets as data elements (tag, packet, zero tail) in one
// contiguous buffer, built in the same pass that sums the window's playing
// time, so that each packet is read once. Windows of up to kInPlace packets
// (the usual case) are kept in the object itself, larger ones on the heap.
class DataWindow {
 public:
  DataWindow(const std::vector<HapticPacket>& packets,
             const std::optional<DurationInfo>& duration_info);
  DataWindow(const DataWindow&) = delete;
  DataWindow& operator=(const DataWindow&) = delete;

  // What calculate_packets_duration gives for the same packets.
  Duration playing_time() const { return playing_time_; }
  // All elements with one blocking write (10 ms limit).
  bool WriteTo(ErasedMessageQueue& data_queue) const;

 private:
  static constexpr size_t kInPlace = 64;
  size_t count_;
  Duration playing_time_;
  std::unique_ptr<uint8_t[]> heap_;
  uint8_t* elements_;
  // Left uninitialised: every byte written to the queue is filled first.
  alignas(8) uint8_t in_place_[kInPlace * sizeof(HapticStreamData)];
};

class HapticOutputStreamWriter;

// Where the service's callbacks find the writer: first the error and close
// that came before it existed, then a weak reference to it.
class WriterSlot {
 public:
  // The writer, if attached and still alive. The slot lock is released
  // before the caller does anything with it.
  std::shared_ptr<HapticOutputStreamWriter> Reach();
  // Records an error or close while not attached; otherwise reaches the
  // writer for the caller to act on.
  std::shared_ptr<HapticOutputStreamWriter> RecordOrReach(bool close);
  // Attaches `writer`; returns the pending (error, close) of a first attach.
  std::pair<bool, bool> Attach(const std::shared_ptr<HapticOutputStreamWriter>& writer);

 private:
  std::mutex mu_;
  bool attached_ = false;
  bool pending_error_ = false;
  bool pending_close_ = false;
  std::weak_ptr<HapticOutputStreamWriter> writer_;
};

// The engine's IHapticOutputStreamCallback, served on binder threads.
class HapticOutputStreamCallback : public vib::IHapticOutputStreamCallback {
 public:
  explicit HapticOutputStreamCallback(std::shared_ptr<WriterSlot> slot) : slot_(std::move(slot)) {}
  binder_safe::Status onError() override;
  binder_safe::Status onBurstReady() override;
  binder_safe::Status onCompleteReady() override;
  binder_safe::Status onClose() override;

 private:
  void MarkReady(ReplyState ready, const char* line);
  std::shared_ptr<WriterSlot> slot_;
};

// A writer before the service opened the session (see the file comment).
class HapticOutputStreamWriterRaw {
 public:
  struct BuildResult {
    std::shared_ptr<HapticOutputStreamWriter> writer;  // null on failure
    std::string error;
  };

  // The object to hand to openHapticOutputStream.
  const std::shared_ptr<vib::IHapticOutputStreamCallback>& callback_binder() const {
    return callback_binder_;
  }

  // Builds the writer over the session's queues; the session moves in. Fails
  // when a queue's element size is not the one the writer exchanges, or when
  // the dispatcher thread cannot be started.
  static BuildResult build(HapticOutputStreamWriterRaw raw, int32_t vibrator_id,
                           vib::HapticOutputStreamSession session,
                           const vib::HapticOutputStreamSpec& spec, FetchCallback fetch,
                           EventCallback on_complete, bool async_mode,
                           std::optional<DurationInfo> duration_info);

 private:
  friend class HapticOutputStreamWriter;
  std::shared_ptr<WriterSlot> slot_;
  std::shared_ptr<vib::IHapticOutputStreamCallback> callback_binder_;
  EventCallback on_error_;
  EventCallback on_close_;
};

class HapticOutputStreamWriter {
 public:
  static HapticOutputStreamWriterRaw prepare(EventCallback on_error, EventCallback on_close);

  // Sends Start (from Standby) and spawns the write loop.
  Outcome start();
  // Ends the write loop and sends Stop (unless closed).
  Outcome stop();
  // Ends the write loop without Stop and closes the control session once.
  void close();
  // The service reported an error / closed the stream.
  void on_error();
  void on_close();
  // The service is ready for the next burst, or played the stream to its
  // end: wakes the loop of an active writer that waits for it.
  void on_ready(ReplyState ready);

  int32_t vibrator_id() const { return vibrator_id_; }
  // Observers for tests and diagnostics.
  StreamState state();
  uint64_t generation();
  bool loop_running();

  // Runs close(), then releases the session.
  ~HapticOutputStreamWriter();

  struct Params {
    int32_t vibrator_id;
    int32_t frame_data_duration;
    std::optional<size_t> max_packets_per_write;
    bool async_mode;
    std::optional<DurationInfo> duration_info;
    bool has_completion_callback;
  };
  HapticOutputStreamWriter(Params params, vib::HapticOutputStreamSession session,
                           std::shared_ptr<WriterShared> shared, FetchCallback fetch,
                           Sender<CallbackEvent> events);
  HapticOutputStreamWriter(const HapticOutputStreamWriter&) = delete;
  HapticOutputStreamWriter& operator=(const HapticOutputStreamWriter&) = delete;

  struct FetchSlot {
    std::mutex mu;
    FetchCallback fn;
  };

 private:
  void StopLoopLocked(WriterOperator& op);
  void WaitForCallbackLocked(std::unique_lock<std::mutex>& lock);

  const Params params_;
  const int32_t vibrator_id_;
  vib::HapticOutputStreamSession session_;
  const std::shared_ptr<WriterShared> shared_;
  const std::shared_ptr<FetchSlot> fetch_;
  std::mutex loop_thread_mu_;
  Thread loop_thread_;  // guarded by loop_thread_mu_
  const Sender<CallbackEvent> events_;
  std::atomic<bool> closed_{false};
};

}  // namespace korvane::vibrator_writer
