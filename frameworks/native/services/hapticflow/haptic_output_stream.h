// HapticOutputStream: one stream of the managed vibrator service — the
// control-point engine over its ring, the run state of the current play,
// the listener's three callables and, while a session with the vibrator
// service is open, its writer.
//
// Locks: the writer slot mutex only reads, takes or replaces the slot (no
// writer operation runs under it); the run-state mutex may be held while
// the engine's is taken (never the other way round).
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "listener.h"
#include "vibrator_chunking/chunking_engine.h"
#include "vibrator_writer/haptic_output_stream_writer.h"

namespace korvane::hapticflow {

using vibrator_chunking::ChunkingEngine;
using vibrator_chunking::DataRequest;
using vibrator_writer::HapticOutputStreamWriter;
using vibrator_writer::Outcome;

inline constexpr char kJniTarget[] = "hapticflow_jni::jni";
inline constexpr char kStreamTarget[] = "hapticflow_jni::haptic_output_stream";

// Error codes reported to the listener's onStreamError.
inline constexpr int32_t kErrorStarved = 1;
inline constexpr int32_t kErrorClosed = 2;
inline constexpr int32_t kErrorHardware = 3;

enum class EndReason : int32_t { kNotEnded = -1, kFinished = 0, kStopRamp = 1, kFailed = 2 };

// Why and whether the current play runs; one per stream.
struct RunState {
  std::mutex mu;
  std::condition_variable changed;
  EndReason end_reason = EndReason::kNotEnded;
  int32_t payload = 0;  // the error code of kFailed
  bool active = false;
  bool stop_requested = false;

  // Not active, no stop request, not ended; wakes every waiter.
  void Reset();
};

class HapticOutputStream : public std::enable_shared_from_this<HapticOutputStream> {
 public:
  // `complete`, `error` and `data` are the listener channel's sending ends
  // (empty without a listener: the events then go nowhere).
  HapticOutputStream(std::shared_ptr<ChunkingEngine> engine, ListenerSender complete,
                     ListenerSender error, ListenerSender data);

  const std::shared_ptr<ChunkingEngine>& engine() const { return engine_; }
  const std::shared_ptr<RunState>& run_state() const { return run_state_; }

  // Opens a session with the vibrator service (closing any earlier one).
  bool open_hal_stream(int32_t vibrator_id, bool async_mode);
  Outcome start();
  Outcome stop();
  // Closes the current session, if any.
  void close();

  // The writer of the open session, or null.
  std::shared_ptr<HapticOutputStreamWriter> writer();

 private:
  void on_complete() const;
  void on_error(int32_t code) const;
  // The writer's completion and error callbacks.
  void OnWriterComplete();
  void OnWriterError();

  const std::shared_ptr<ChunkingEngine> engine_;
  const std::shared_ptr<RunState> run_state_;
  const ListenerSender complete_;
  const ListenerSender error_;
  const std::shared_ptr<std::function<void(const DataRequest&)>> on_data_request_;
  std::mutex writer_mu_;
  std::shared_ptr<HapticOutputStreamWriter> writer_;  // guarded by writer_mu_
};

// The fetch callback of a session: renders the next window with the engine.
bool FetchWindow(RunState& run_state, ChunkingEngine& engine,
                 const std::function<void(const DataRequest&)>& on_data_request, int32_t window_ms,
                 std::optional<size_t> max_packets, std::vector<vibrator_chunking::HapticPacket>& out);

}  // namespace korvane::hapticflow
