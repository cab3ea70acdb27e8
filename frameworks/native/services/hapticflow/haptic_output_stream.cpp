/*
 * Ties one haptic stream to the vibrator service. Opening builds a writer around a new session;
 * once started, the writer obtains its packets through FetchWindow and reports the end of the play
 * through callbacks. FetchWindow notes in the shared RunState why it ended the play, and
 * OnWriterComplete reads that note to choose between a completion event, an error code and
 * silence. A session must be open before start. A stop sets a flag in the same RunState, waits a
 * short while for the ramp-down to finish, and then stops the writer in any case.
 */
#include "haptic_output_stream.h"

#include <chrono>
#include <cmath>
#include <string>

#include <ifgen/korvane/hardware/vibrator.h>
#include <korvane/binder_manager.h>

#include "korvane-logging/logging.h"

namespace korvane::hapticflow {

namespace vib = ::ifgen::korvane::hardware::vibrator;
using vibrator_chunking::HapticPacket;
using vibrator_chunking::PullStatus;
using vibrator_writer::HapticOutputStreamWriterRaw;

namespace {

constexpr float kDefaultFrequencyHz = 150.0f;
// Upper bound on how long a stop waits for the ramp-down; a play that has not ended by then is
// stopped without it.
constexpr auto kStopRampWait = std::chrono::milliseconds(100);

// Falls back to the number as text where the platform has no name for the code, since a null name
// cannot become a string.
std::string CodeName(binder_safe::status_t status) {
  const char* name = KStatus_codeName(status);
  return name != nullptr ? name : std::to_string(status);
}

}  // namespace

// The error code in `payload` is left as it was: it has a meaning only with kFailed, and
// FetchWindow writes the two together.
void RunState::Reset() {
  {
    std::lock_guard<std::mutex> lock(mu);
    active = false;
    stop_requested = false;
    end_reason = EndReason::kNotEnded;
  }
  // Notified after the mutex is released, so that a woken stop() can take it at once.
  changed.notify_all();
}

// The data sender moves into a shared callable so that a session's fetch callback can hold it,
// like the engine and the run state, without going through the stream.
HapticOutputStream::HapticOutputStream(std::shared_ptr<ChunkingEngine> engine,
                                       ListenerSender complete, ListenerSender error,
                                       ListenerSender data)
    : engine_(std::move(engine)),
      run_state_(std::make_shared<RunState>()),
      complete_(std::move(complete)),
      error_(std::move(error)),
      on_data_request_(std::make_shared<std::function<void(const DataRequest&)>>(
          [data = std::move(data)](const DataRequest& request) {
            if (data) {
              (void)data.Send({ListenerEvent::kDataRequest, 0, request.newest_written_ms,
                               request.position_ms});
            }
          })) {}

void HapticOutputStream::on_complete() const {
  if (complete_) (void)complete_.Send({ListenerEvent::kComplete});
}

void HapticOutputStream::on_error(int32_t code) const {
  if (error_) (void)error_.Send({ListenerEvent::kError, code});
}

// Hands out a copy of the pointer: the caller can use the writer without the slot mutex, and it
// stays alive even if close() empties the slot meanwhile.
std::shared_ptr<HapticOutputStreamWriter> HapticOutputStream::writer() {
  std::lock_guard<std::mutex> lock(writer_mu_);
  return writer_;
}

// Appends the next window's packets to `out` and returns true when the play is to end with them.
// Each path that ends the play for a known cause first records it in the run state, where
// OnWriterComplete looks for it.
bool FetchWindow(RunState& run_state, ChunkingEngine& engine,
                 const std::function<void(const DataRequest&)>& on_data_request, int32_t window_ms,
                 std::optional<size_t> max_packets, std::vector<HapticPacket>& out) {
  // With no room for even one packet the play ends without a recorded reason, so OnWriterComplete
  // reports nothing to the listener.
  if (max_packets && *max_packets == 0) {
    KLOG_ERROR(kStreamTarget, "fetch_cb called with max_packets = Some(0); expected at least 1");
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(run_state.mu);
    if (run_state.stop_requested) {
      // One silent point at the last frequency ramps the output down.
      const float last = engine.last_frequency_hz();
      // If the engine has no last frequency (NaN), 150 Hz stands in: a 20 ms window then becomes
      // one point of amplitude 0 at 150 Hz for 20 ms.
      out.push_back(HapticPacket::Pwle(0.0f, std::isnan(last) ? kDefaultFrequencyHz : last, window_ms));
      run_state.end_reason = EndReason::kStopRamp;
      return true;
    }
  }
  // The run-state mutex is free again here, so a stop() can set its flag while the engine renders;
  // the next fetch then sees it.
  const vibrator_chunking::PullResult result = engine.pull_window(window_ms, max_packets, out);
  if (result.request) on_data_request(*result.request);
  // The writer gets at least one packet even from a gap or an ended ring: a silent point that
  // fills the whole window.
  if (out.empty()) out.push_back(HapticPacket::Pwle(0.0f, kDefaultFrequencyHz, window_ms));
  switch (result.status) {
    case PullStatus::kRendered:
    case PullStatus::kSilentGap:
    case PullStatus::kUnderrun:
      return false;
    case PullStatus::kStarved: {
      // Called before the run-state mutex is taken, since the engine call needs nothing from the
      // run state.
      engine.prepare_resume();
      std::lock_guard<std::mutex> lock(run_state.mu);
      run_state.end_reason = EndReason::kFailed;
      run_state.payload = kErrorStarved;
      return true;
    }
    case PullStatus::kEndOfStream: {
      std::lock_guard<std::mutex> lock(run_state.mu);
      run_state.end_reason = EndReason::kFinished;
      return true;
    }
    case PullStatus::kClosed: {
      std::lock_guard<std::mutex> lock(run_state.mu);
      run_state.end_reason = EndReason::kFailed;
      run_state.payload = kErrorClosed;
      return true;
    }
  }
  // Reached only by a status outside the listed ones; the play ends rather than run on in an
  // unknown state.
  return true;
}

bool HapticOutputStream::open_hal_stream(int32_t vibrator_id, bool async_mode) {
  // The earlier session goes first, so a failure in any later step leaves the stream with no
  // session rather than the old one.
  close();
  const std::string name = std::string(vib::IVibratorManager::descriptor) + "/default";
  // c_str() would end at an embedded NUL, and the lookups below would then ask for a shorter name
  // than the one logged.
  if (name.find('\0') != std::string::npos) {
    KLOG_ERROR(kStreamTarget, "open_hal_stream: failed to check if {} is declared: {}", name,
               CodeName(binder_safe::BAD_VALUE));
    return false;
  }
  if (!KServiceManager_isDeclared(name.c_str())) {
    KLOG_ERROR(kStreamTarget, "open_hal_stream: {} is not declared", name);
    return false;
  }
  binder_safe::SpIBinder binder = binder_safe::SpIBinder::adopt(KServiceManager_checkService(name.c_str()));
  std::shared_ptr<vib::IVibratorManager> manager;
  // Kept when the service is declared but no binder is found; a binder that does not convert to
  // the interface replaces it with its own error.
  binder_safe::status_t connect_status = binder_safe::NAME_NOT_FOUND;
  if (binder) {
    auto bound = vib::IVibratorManager::try_from(binder);
    if (bound.ok()) {
      manager = *bound;
    } else {
      connect_status = bound.error();
    }
  }
  if (!manager) {
    KLOG_ERROR(kStreamTarget, "open_hal_stream: failed to connect to {}: {}", name,
               CodeName(connect_status));
    return false;
  }
  vib::HapticOutputStreamSpec spec;
  if (const binder_safe::Status status = manager->getHapticOutputStreamSpec(&spec); !status.is_ok()) {
    KLOG_ERROR(kStreamTarget, "open_hal_stream: getHapticOutputStreamSpec failed for vibrator {}: {}",
               vibrator_id, status.description());
    return false;
  }
  if (spec.packetDataDurationMillis <= 0) {
    KLOG_ERROR(kStreamTarget, "open_hal_stream: invalid packetDataDurationMillis {}",
               spec.packetDataDurationMillis);
    return false;
  }
  // The callbacks hold the stream and the stream holds the writer, so close() must empty the slot
  // to break that ring. shared_from_this() needs the stream to be owned by a shared_ptr already.
  std::shared_ptr<HapticOutputStream> self = shared_from_this();
  // The writer is made in two steps because each side needs the other: opening the session takes
  // the callback binder, and building the writer takes the opened session.
  HapticOutputStreamWriterRaw raw =
      HapticOutputStreamWriter::prepare([self] { self->OnWriterError(); }, nullptr);
  vib::HapticOutputStreamConfig config;
  config.vibratorId = vibrator_id;
  config.value2 = 1;
  config.asyncMode = async_mode;
  vib::HapticOutputStreamSession session;
  if (const binder_safe::Status status =
          manager->openHapticOutputStream(config, raw.callback_binder(), &session);
      !status.is_ok()) {
    KLOG_ERROR(kStreamTarget, "open_hal_stream: openHapticOutputStream failed for vibrator {}: {}",
               vibrator_id, status.description());
    return false;
  }
  // Captures the parts it uses rather than the stream itself.
  auto fetch = [run_state = run_state_, engine = engine_, on_data_request = on_data_request_](
                   int32_t window_ms, std::optional<size_t> max_packets, std::vector<HapticPacket>& out) {
    return FetchWindow(*run_state, *engine, *on_data_request, window_ms, max_packets, out);
  };
  HapticOutputStreamWriterRaw::BuildResult built = HapticOutputStreamWriterRaw::build(
      std::move(raw), vibrator_id, std::move(session), spec, std::move(fetch),
      [self] { self->OnWriterComplete(); }, async_mode, std::nullopt);
  if (!built.writer) {
    KLOG_ERROR(kStreamTarget, "open_hal_stream: the stream writer could not be built for vibrator {}: {}",
               vibrator_id, built.error);
    return false;
  }
  std::shared_ptr<HapticOutputStreamWriter> replaced;
  {
    std::lock_guard<std::mutex> lock(writer_mu_);
    replaced = std::exchange(writer_, std::move(built.writer));
  }
  // A writer found in the slot (two opens overlapped) is destroyed, and so
  // closed, here: outside the slot mutex, which its completion callback may
  // be waiting for.
  replaced.reset();
  return true;
}

void HapticOutputStream::OnWriterError() {
  // Cleared before the event goes out, so a listener that starts again on the error is not told
  // the stream is already active. It also wakes a stop() waiting for the ramp-down.
  run_state_->Reset();
  on_error(kErrorHardware);
}

// Turns the recorded reason into an event. A starved ring, for example, left kFailed with payload
// 1: the writer is stopped, the state cleared and onStreamError gets 1. A finished play whose
// writer fails to stop is reported as code 3 instead of as complete.
void HapticOutputStream::OnWriterComplete() {
  bool stop_requested;
  EndReason end_reason;
  int32_t payload;
  {
    // The three fields are copied together under the lock, because the writer's stop and the
    // listener events below must run without it.
    std::lock_guard<std::mutex> lock(run_state_->mu);
    stop_requested = run_state_->stop_requested;
    end_reason = run_state_->end_reason;
    payload = run_state_->payload;
  }
  if (stop_requested || end_reason == EndReason::kNotEnded || end_reason == EndReason::kStopRamp) {
    // A stop is in charge (it waits for this), or there is nothing to report.
    run_state_->Reset();
    return;
  }
  // The writer is stopped before the play counts as over: a start that
  // comes after `active` is cleared must never meet this stop.
  bool stopped = true;
  // If close() has already emptied the slot there is nothing to stop, and `stopped` keeps its
  // true.
  if (std::shared_ptr<HapticOutputStreamWriter> w = writer()) stopped = w->stop().ok();
  run_state_->Reset();
  if (end_reason == EndReason::kFinished) {
    if (stopped) {
      on_complete();
    } else {
      on_error(kErrorHardware);
    }
  } else {
    on_error(payload);
  }
}

Outcome HapticOutputStream::start() {
  std::shared_ptr<HapticOutputStreamWriter> w = writer();
  if (!w) return Outcome::Fail("HAL stream is not open");
  {
    std::lock_guard<std::mutex> lock(run_state_->mu);
    if (run_state_->active) return Outcome::Fail("Stream is already active");
    // Set before the writer starts, since a short play may complete before w->start() returns;
    // setting it afterwards would mark a finished play as active.
    run_state_->active = true;
    run_state_->stop_requested = false;
    run_state_->end_reason = EndReason::kNotEnded;
  }
  Outcome started = w->start();
  if (!started.ok()) {
    std::lock_guard<std::mutex> lock(run_state_->mu);
    // A failed start must take the flag back, or each later start would be refused as already
    // active.
    run_state_->active = false;
  }
  return started;
}

Outcome HapticOutputStream::stop() {
  std::shared_ptr<HapticOutputStreamWriter> w = writer();
  if (!w) {
    // Without a session there is no play to stop, yet the engine is still made ready to resume,
    // and the call succeeds.
    engine_->prepare_resume();
    return Outcome::Ok();
  }
  {
    std::unique_lock<std::mutex> lock(run_state_->mu);
    if (run_state_->active) {
      // Gives the loop one more fetch: it hands out the ramp-down packet and
      // ends the play, whose completion clears `active`.
      run_state_->stop_requested = true;
      // The wait gives up the mutex, which FetchWindow needs to see the request and the completion
      // needs to clear `active`. The condition is checked again on each wake, so a stray one does
      // not end the wait.
      run_state_->changed.wait_for(lock, kStopRampWait, [&] { return !run_state_->active; });
    }
  }
  // Sent whether the ramp-down finished or the wait ran out. The state and the engine are reset
  // even if this fails, and the caller gets the failure.
  Outcome stopped = w->stop();
  run_state_->Reset();
  engine_->prepare_resume();
  return stopped;
}

void HapticOutputStream::close() {
  std::shared_ptr<HapticOutputStreamWriter> w;
  {
    std::lock_guard<std::mutex> lock(writer_mu_);
    // Moving the pointer out leaves the slot null, so a second close finds no writer and just
    // resets the state. No ramp-down is asked for here.
    w = std::move(writer_);
  }
  if (w) w->close();
  w.reset();
  // Comes last: a stop() still waiting for the play to end wakes when the writer is already
  // closed.
  run_state_->Reset();
}

}  // namespace korvane::hapticflow
