// The writer's protocol: creation, start, stop, close and the service's
// error and close.
#include <string.h>

#include <utility>

#include "korvane-format/format.h"
#include "korvane-logging/logging.h"
#include "loop_write.h"
#include "vibrator_writer/haptic_output_stream_writer.h"

namespace korvane::vibrator_writer {

using internal::kCommandReplyTimeout;
using internal::kQueueWriteTimeoutNs;

// The prefix is joined to the format by literal concatenation, so the first argument must be a
// string literal.
#define WLOG_DEBUG(...) KLOG_DEBUG(kLogTarget, "HapticOutputStreamWriter: " __VA_ARGS__)
#define WLOG_ERROR(...) KLOG_ERROR(kLogTarget, "HapticOutputStreamWriter: " __VA_ARGS__)

namespace {

std::string HalStateText(int32_t state) { return vib::to_string(static_cast<vib::State>(state)); }

using SessionQueue = decltype(vib::HapticOutputStreamSession::commandQueue);

}  // namespace

// Builds a queue on the shared memory a session describes. The descriptor numbers are read out of
// `desc` without taking ownership, so `desc` must outlive this call. Because the pointers are not
// reset, positions already stored in the queue are kept. Callers check the element size against
// the descriptor's quantum first.
ErasedMessageQueue OpenSessionQueue(const SessionQueue& desc, size_t element_size) {
  std::vector<GrantorDescriptor> grantors;
  grantors.reserve(desc.grantors.size());
  for (const auto& g : desc.grantors) grantors.push_back(convertGrantor(g.fdIndex, g.offset, g.extent));
  std::vector<int> fds;
  fds.reserve(desc.handle.fds.size());
  for (const auto& fd : desc.handle.fds) fds.push_back(fd.get());
  MQDescriptor* converted =
      convertDesc(grantors.data(), grantors.size(), fds.data(), fds.size(), desc.handle.ints.data(),
                  desc.handle.ints.size(), desc.quantum, desc.flags);
  ErasedMessageQueue queue(*converted, /*resetPointers=*/false, element_size);
  freeDesc(converted);
  return queue;
}

namespace {

// Body of the dispatcher thread: runs the client's callbacks one at a time, in the order the
// events are received, until Receive() yields nothing. It holds the shared state but not the
// writer, so it does not extend the writer's life.
void RunDispatcher(Receiver<CallbackEvent> events, const std::shared_ptr<WriterShared>& shared,
                   const EventCallback& on_complete, const EventCallback& on_error,
                   const EventCallback& on_close) {
  while (std::optional<CallbackEvent> event = events.Receive()) {
    switch (event->kind) {
      case CallbackEvent::kComplete: {
        if (!on_complete) break;
        {
          std::lock_guard<std::mutex> lock(shared->mu);
          WriterOperator& op = shared->op;
          // A start, stop or error after the completion makes it stale.
          if (op.generation != event->generation || op.reply_state == ReplyState::kError ||
              op.reply_state == ReplyState::kStopped || op.state == StreamState::kError) {
            break;
          }
          // Set under the same lock as the check above. A stop() that got the lock earlier has
          // changed the generation and the event is dropped; one that gets it later sees the flag
          // and waits. The lock is released for the call itself, so the callback may use the
          // writer.
          op.in_callback = true;
          op.callback_thread = std::this_thread::get_id();
        }
        on_complete();
        {
          std::lock_guard<std::mutex> lock(shared->mu);
          shared->op.in_callback = false;
          shared->op.callback_thread.reset();
          shared->callback_done.notify_all();
        }
        break;
      }
      case CallbackEvent::kError:
        // Error and close callbacks run without setting in_callback, so stop() does not wait for
        // them.
        if (on_error) on_error();
        break;
      case CallbackEvent::kClose:
        if (on_close) on_close();
        break;
    }
  }
}

}  // namespace

// Sends one command and reads its reply. The caller holds the mutex guarding `op` throughout,
// which keeps another command from slipping between the two, but also blocks the service's
// callbacks for up to the write timeout plus `reply_timeout`. start(), stop() and the write loop
// answer a failure by moving to kError, from which no further command is sent.
CommandResult send_cmd_locked(WriterOperator& op, const HapticStreamCommand& command,
                              Duration reply_timeout) {
  if (!op.command_queue.writeBlocking(&command, 1, kQueueWriteTimeoutNs)) {
    return {std::nullopt, fmt::format("Failed to write command {} to FMQ", command.DebugString())};
  }
  HapticStreamReply reply;
  int64_t timeout_ns = reply_timeout.ToNanosSaturated();
  if (timeout_ns == 0) timeout_ns = 1;  // 0 would mean "no limit" to the queue
  if (!op.reply_queue.readBlocking(&reply, 1, timeout_ns) ||
      (reply.tag != 0 && reply.tag != HapticStreamReply::kStatusTag)) {
    return {std::nullopt, fmt::format("Timeout waiting for reply to {}", command.DebugString())};
  }
  if (reply.tag == 0) return {std::nullopt, "Unexpected reply type"};
  if (reply.status != 0) {
    return {std::nullopt, fmt::format("HAL returned error status: {}", reply.status)};
  }
  // An empty error marks success, with current_state set. Callers may therefore take the status to
  // be 0 and need to judge the state alone.
  return {reply.current_state, {}};
}

// First half of creation: makes the callback object before a session exists, so it can be handed
// over when one is opened. Until build() attaches a writer, the slot remembers an error or close
// that arrives early.
HapticOutputStreamWriterRaw HapticOutputStreamWriter::prepare(EventCallback on_error,
                                                              EventCallback on_close) {
  HapticOutputStreamWriterRaw raw;
  raw.slot_ = std::make_shared<WriterSlot>();
  raw.callback_binder_ = vib::BnHapticOutputStreamCallback::make(
      std::make_shared<HapticOutputStreamCallback>(raw.slot_),
      binder_safe::BinderFeatures{.set_requesting_sid = false, .set_inherit_rt = false});
  raw.on_error_ = std::move(on_error);
  raw.on_close_ = std::move(on_close);
  return raw;
}

HapticOutputStreamWriterRaw::BuildResult HapticOutputStreamWriterRaw::build(
    HapticOutputStreamWriterRaw raw, int32_t vibrator_id, vib::HapticOutputStreamSession session,
    const vib::HapticOutputStreamSpec& spec, FetchCallback fetch, EventCallback on_complete,
    bool async_mode, std::optional<DurationInfo> duration_info) {
  // The service chooses the element sizes; the writer exchanges fixed ones
  // and never copies a peer-sized element.
  const struct {
    const char* name;
    const SessionQueue& desc;
    int32_t size;
  } queues[] = {{"command", session.commandQueue, kCommandSize},
                {"reply", session.replyQueue, kReplySize},
                {"data", session.dataQueue, kDataSize}};
  for (const auto& q : queues) {
    if (q.desc.quantum != q.size) {
      std::string error = fmt::format("The {} queue has {}-byte elements where {} are exchanged",
                                      q.name, q.desc.quantum, q.size);
      WLOG_ERROR("{}", error);
      // The service opened a session for nothing: end it.
      if (session.control) (void)session.control->close();
      return {nullptr, std::move(error)};
    }
  }
  ErasedMessageQueue command = OpenSessionQueue(session.commandQueue, kCommandSize);
  ErasedMessageQueue reply = OpenSessionQueue(session.replyQueue, kReplySize);
  ErasedMessageQueue data = OpenSessionQueue(session.dataQueue, kDataSize);

  std::optional<size_t> max_packets;
  // Measured once, before anything is written, and used as the limit for each fetch. The floor of
  // 1 matters because the loop rejects both an empty fetch and one above the limit: with a limit
  // of 0 no fetch could pass. Without an event flag word there is no limit.
  if (data.getEventFlagWord() != nullptr) max_packets = std::max<size_t>(data.availableToWrite(), 1);
  WLOG_DEBUG(
      "Created for vibrator {} (frame_data_duration={}ms, max_packets_per_write={}, "
      "async_mode={}, duration_info={})",
      vibrator_id, spec.packetDataDurationMillis, internal::OptionText(max_packets), async_mode,
      duration_info ? "Some(" + duration_info->DebugString() + ")" : std::string("None"));

  auto shared = std::make_shared<WriterShared>(std::move(command), std::move(reply), std::move(data));
  // Taken before on_complete is moved into the thread's closure below; the loop uses it to decide
  // whether to send a completion event.
  const bool has_completion = static_cast<bool>(on_complete);
  Sender<CallbackEvent> sender;
  // With no callbacks there is no dispatcher, and the sender stays empty; code that sends events
  // tests it first.
  if (on_complete || raw.on_error_ || raw.on_close_) {
    auto [tx, rx] = MakeChannel<CallbackEvent>();
    // std::function needs a copyable closure, so the receiver is held through a shared_ptr and
    // moved out once the thread runs.
    const int error = Thread::StartDetached(
        "HapticWriterCb",
        [rx = std::make_shared<Receiver<CallbackEvent>>(std::move(rx)), shared,
         on_complete = std::move(on_complete), on_error = std::move(raw.on_error_),
         on_close = std::move(raw.on_close_)]() mutable {
          RunDispatcher(std::move(*rx), shared, on_complete, on_error, on_close);
        });
    if (error != 0) {
      std::string message =
          fmt::format("Failed to start the dispatcher thread: {} ({})", strerror(error), error);
      WLOG_ERROR("{}", message);
      if (session.control) (void)session.control->close();
      return {nullptr, std::move(message)};
    }
    sender = std::move(tx);
  }

  HapticOutputStreamWriter::Params params{vibrator_id,  spec.packetDataDurationMillis,
                                          max_packets,  async_mode,
                                          std::move(duration_info), has_completion};
  auto writer = std::make_shared<HapticOutputStreamWriter>(
      std::move(params), std::move(session), std::move(shared), std::move(fetch), std::move(sender));
  // Attaching and collecting the early flags happen under one lock in the slot, so an error or
  // close is either replayed here or reaches the writer directly. An early error does not fail the
  // build: the caller gets a writer already in kError.
  const auto [pending_error, pending_close] = raw.slot_->Attach(writer);
  if (pending_error) writer->on_error();
  if (pending_close) writer->on_close();
  return {std::move(writer), {}};
}

// `params` is moved from first, so the id is read from params_. Members initialise in declaration
// order, which means params_ has to stay declared before vibrator_id_.
HapticOutputStreamWriter::HapticOutputStreamWriter(Params params,
                                                   vib::HapticOutputStreamSession session,
                                                   std::shared_ptr<WriterShared> shared,
                                                   FetchCallback fetch,
                                                   Sender<CallbackEvent> events)
    : params_(std::move(params)),
      vibrator_id_(params_.vibrator_id),
      session_(std::move(session)),
      shared_(std::move(shared)),
      fetch_(std::make_shared<FetchSlot>()),
      events_(std::move(events)) {
  fetch_->fn = std::move(fetch);
}

// Can run while the loop is active, since the loop holds the shared state and not the writer;
// close() joins it before the members go away.
HapticOutputStreamWriter::~HapticOutputStreamWriter() { close(); }

StreamState HapticOutputStreamWriter::state() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->op.state;
}

uint64_t HapticOutputStreamWriter::generation() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->op.generation;
}

// May block for as long as a concurrent stop() takes to join the loop, because that join is made
// under the same mutex.
bool HapticOutputStreamWriter::loop_running() {
  std::lock_guard<std::mutex> loop_lock(loop_thread_mu_);
  return loop_thread_.joinable() && !loop_thread_.finished();
}

// Holds loop_thread_mu_ to the end so that no other start or stop can act on the thread meanwhile;
// the shared mutex is taken inside it, never the other way round. From kStandby it sends Start,
// from kIdle it reuses the started stream. Other combinations, including kIdle with the loop
// thread not yet finished, fail and leave the writer in kError.
Outcome HapticOutputStreamWriter::start() {
  std::lock_guard<std::mutex> loop_lock(loop_thread_mu_);
  const bool thread_running = loop_thread_.joinable() && !loop_thread_.finished();
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    WriterOperator& op = shared_->op;
    WLOG_DEBUG("start() requested for vibrator {} in state {} (thread_running={}, async_mode={})",
               vibrator_id_, DebugName(op.state), thread_running, params_.async_mode);
    if (op.state == StreamState::kError) return Outcome::Fail("Cannot start from ERROR state");
    if (closed_.load()) return Outcome::Fail("Cannot start a closed stream");
    if (op.state == StreamState::kStandby && !thread_running) {
      // Makes a completion still queued from an earlier run stale: if that run ended under
      // generation 3, the dispatcher now finds 4 and drops it.
      op.generation++;
      WLOG_DEBUG("Starting for vibrator {}", vibrator_id_);
      const CommandResult reply = send_cmd_locked(
          op, HapticStreamCommand::WithFlag(CommandTag::kStart, true), kCommandReplyTimeout);
      if (!reply.ok()) {
        WLOG_ERROR("Start failed: {}", reply.error);
        op.state = StreamState::kError;
        return Outcome::Fail(reply.error);
      }
      WLOG_DEBUG("Start reply fields - status: {}, currentState: {}", 0,
                 HalStateText(*reply.current_state));
      if (*reply.current_state != kHalIdle) {
        WLOG_ERROR("HAL reported unexpected state {} after start",
                   HalStateText(*reply.current_state));
        op.state = StreamState::kError;
        return Outcome::Fail("Unexpected HAL state");
      }
      op.state = StreamState::kIdle;
    } else if (op.state == StreamState::kIdle && !thread_running) {
      op.generation++;
      WLOG_DEBUG("Already in IDLE state for vibrator {}, skipping Start command", vibrator_id_);
    } else {
      const char* from = DebugName(op.state);
      op.state = StreamState::kError;
      return Outcome::Fail(
          fmt::format("Invalid transition from {} (thread_running={})", from, thread_running));
    }
    // Must precede the new thread: a kStopped left by an earlier stop() would make the loop exit
    // on its first check.
    op.reply_state = ReplyState::kWaiting;
  }
  loop_thread_.Join();  // finished: it was not running
  WLOG_DEBUG("Spawning loop_write background thread for vibrator {} (async_mode={})", vibrator_id_,
             params_.async_mode);
  // Every run gets its own copies of the pointers, sender and parameters, so it uses nothing
  // inside the writer object.
  internal::LoopContext context{shared_, fetch_, events_, params_};
  const int error = Thread::Start(
      "HapticLoopWrite", [context = std::move(context)]() mutable { internal::loop_write(std::move(context)); },
      &loop_thread_);
  if (error != 0) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->op.state = StreamState::kError;
    shared_->op.reply_state = ReplyState::kError;
    std::string message =
        fmt::format("Failed to spawn the write loop thread: {} ({})", strerror(error), error);
    WLOG_ERROR("{}", message);
    return Outcome::Fail(std::move(message));
  }
  WLOG_DEBUG("start() completed successfully, state is now IDLE for vibrator {}", vibrator_id_);
  return Outcome::Ok();
}

// Tells the loop to end; the caller holds the shared mutex. The new generation invalidates queued
// completions, and an existing kError is kept rather than hidden by kStopped. Only the
// asynchronous loop sleeps on loop_wake; a synchronous one notices at its next check.
void HapticOutputStreamWriter::StopLoopLocked(WriterOperator& op) {
  op.generation++;
  if (op.reply_state != ReplyState::kError) op.reply_state = ReplyState::kStopped;
  if (params_.async_mode) shared_->loop_wake.notify_one();
}

void HapticOutputStreamWriter::WaitForCallbackLocked(std::unique_lock<std::mutex>& lock) {
  // A stop from inside the completion callback must not wait for itself.
  const std::thread::id me = std::this_thread::get_id();
  shared_->callback_done.wait(lock, [&] {
    return !shared_->op.in_callback || shared_->op.callback_thread == me;
  });
}

// Signals the loop, joins it, then sends Stop if the stream is open and started. The loop is
// joined even when the result is a failure, as from kError.
Outcome HapticOutputStreamWriter::stop() {
  {
    std::unique_lock<std::mutex> lock(shared_->mu);
    StopLoopLocked(shared_->op);
    // Waits before taking loop_thread_mu_: a completion callback that calls start() needs that
    // mutex, and waiting while holding it would deadlock.
    WaitForCallbackLocked(lock);
  }
  Outcome result = Outcome::Ok();
  {
    std::lock_guard<std::mutex> loop_lock(loop_thread_mu_);
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      WLOG_DEBUG("stop() requested for vibrator {} in state {}", vibrator_id_,
                 DebugName(shared_->op.state));
      // Repeated because a start() may have got in since the first signal and reset the reply
      // state to kWaiting. Without it, the join below could last for that whole new run.
      StopLoopLocked(shared_->op);
    }
    if (loop_thread_.joinable()) {
      // The shared mutex is free here, as the loop needs it to see the signal and leave.
      loop_thread_.Join();
      WLOG_DEBUG("Successfully joined loop_write thread in stop()");
    }
    if (closed_.load()) {
      WLOG_DEBUG("Stream already closed for vibrator {}, skipping Stop command", vibrator_id_);
    } else {
      std::lock_guard<std::mutex> lock(shared_->mu);
      WriterOperator& op = shared_->op;
      switch (op.state) {
        // Nothing was started, so no command is sent and the stop succeeds.
        case StreamState::kStandby:
          break;
        case StreamState::kError:
          result = Outcome::Fail("Cannot stop from ERROR state");
          break;
        case StreamState::kIdle:
        case StreamState::kActive: {
          const CommandResult reply = send_cmd_locked(
              op, HapticStreamCommand::WithFlag(CommandTag::kStop, true), kCommandReplyTimeout);
          if (!reply.ok()) {
            WLOG_ERROR("Failed to send Stop command: {}", reply.error);
            op.state = StreamState::kError;
            result = Outcome::Fail(reply.error);
          } else if (*reply.current_state == kHalStandby) {
            op.state = StreamState::kStandby;
            WLOG_DEBUG("Stopping for vibrator {}", vibrator_id_);
          } else {
            const std::string state = HalStateText(*reply.current_state);
            WLOG_ERROR("Stop command rejected by HAL: status={}, currentState={}", 0, state);
            op.state = StreamState::kError;
            result = Outcome::Fail(
                fmt::format("HAL returned error status {} on Stop (currentState: {})", 0, state));
          }
          break;
        }
      }
    }
  }
  {
    std::unique_lock<std::mutex> lock(shared_->mu);
    // Covers a completion callback that began after the first wait, from a run started in between.
    // Again loop_thread_mu_ is not held.
    WaitForCallbackLocked(lock);
  }
  return result;
}

void HapticOutputStreamWriter::close() {
  // Set before stop(), which reads it to skip the Stop command. The old value lets just the first
  // closer end the session, so the destructor after an explicit close() does not close it twice.
  const bool was_closed = closed_.exchange(true);
  (void)stop();  // closed: interrupts and joins the loop, sends nothing
  if (!was_closed && session_.control) {
    const binder_safe::Status status = session_.control->close();
    if (!status.is_ok()) {
      KLOG_WARN(kLogTarget, "Error closing haptic stream control in Safe: {}", status.description());
    }
  }
}

// Fails the stream without joining the loop, so the calling thread does not wait for it to exit. A
// loop waiting for a callback wakes, sees kError and ends without an event of its own. The thread
// is joined later by stop() or the destructor.
void HapticOutputStreamWriter::on_error() {
  WLOG_ERROR("on_error called for vibrator {}", vibrator_id_);
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    WriterOperator& op = shared_->op;
    op.generation++;
    op.reply_state = ReplyState::kError;
    op.state = StreamState::kError;
    shared_->loop_wake.notify_one();
  }
  if (events_) (void)events_.Send({CallbackEvent::kError});
}

void HapticOutputStreamWriter::on_close() {
  WLOG_DEBUG("on_close called for vibrator {}", vibrator_id_);
  // Marks the stream closed, so a later close() does not call back into a session the service has
  // ended. The event is sent even if the owner closed first.
  if (!closed_.exchange(true)) (void)stop();
  if (events_) (void)events_.Send({CallbackEvent::kClose});
}

// Accepts a callback only while bursts play, so a late one cannot overwrite kStopped or kError.
// The loop holds the mutex from sending a burst until it has set kActive and starts waiting; a
// callback that arrives before the reply blocks here and is then still accepted.
void HapticOutputStreamWriter::on_ready(ReplyState ready) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  WriterOperator& op = shared_->op;
  if (op.state == StreamState::kActive &&
      (op.reply_state == ReplyState::kWaiting || op.reply_state == ReplyState::kBurstReady ||
       op.reply_state == ReplyState::kCompleteReady)) {
    op.reply_state = ready;
    shared_->loop_wake.notify_one();
  }
}

}  // namespace korvane::vibrator_writer
