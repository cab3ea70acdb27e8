// The hardware side of a haptic output stream, for tests, benchmarks and
// the showcase: three queues in real shared memory (four grantors each, an
// event-flag word of its own per queue), a service thread that reads
// commands with blocking reads, drains the data queue and answers, and, in
// asynchronous mode, sends onBurstReady / onCompleteReady after its reply is
// written. Faults are scripted per command. The service's callbacks are
// one-way calls: a notifier thread delivers them in order, so the service
// never waits for the writer to take them (as it would not across
// processes), and a writer that holds its lock while it awaits a reply
// cannot stall the service that owes it.
//
//   FakeHapticService service({.async_mode = true});
//   auto raw = HapticOutputStreamWriter::prepare(on_error, nullptr);
//   service.SetCallback(raw.callback_binder());
//   auto built = HapticOutputStreamWriterRaw::build(std::move(raw), 1, service.OpenSession(), ...);
//   built.writer->start();
//   service.WaitForCommands(4);  // Start, Burst, Burst, Complete
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmq/MQDescriptor.h>
#include <fmq/MessageQueueBase.h>
#include <ifgen/korvane/hardware/vibrator.h>

#include "vibrator_writer/stream_elements.h"

namespace korvane::vibrator_writer::testing {

namespace vib = ::ifgen::korvane::hardware::vibrator;

// How the service answers one command.
struct ReplyScript {
  int32_t tag = HapticStreamReply::kStatusTag;  // 0 or anything else: a reply the writer refuses
  int32_t status = 0;
  std::optional<int32_t> state = std::nullopt;  // default: the state the command leads to
  bool withhold_reply = false;
  bool withhold_callback = false;  // asynchronous mode: no onBurstReady / onCompleteReady
  bool error_after_reply = false;  // onError once the reply is written
  bool close_after_reply = false;  // onClose once the reply is written
};

struct FakeServiceOptions {
  bool async_mode = false;
  size_t command_capacity = 8;
  size_t reply_capacity = 8;
  size_t data_capacity = 64;
  bool data_event_flag = true;
  // Element sizes as the service declares them (a peer may declare others).
  int32_t command_quantum = kCommandSize;
  int32_t reply_quantum = kReplySize;
  int32_t data_quantum = kDataSize;
  // Whether commands and packets are kept for Commands() and Packets()
  // (benchmarks turn it off so that long runs do not grow).
  bool record = true;
  // Whether the service plays what it receives: before it answers a Burst
  // or Complete (synchronous mode) or signals it (asynchronous mode) it
  // waits for the PWLE points' durations, as hardware would.
  bool play_packets = false;
  // Whether each command drains the data queue first.
  bool drain_data = true;
  // The status the control session's close answers with.
  int32_t control_close_error = 0;
};

class FakeHapticService {
 public:
  explicit FakeHapticService(FakeServiceOptions options = {});
  ~FakeHapticService();
  FakeHapticService(const FakeHapticService&) = delete;
  FakeHapticService& operator=(const FakeHapticService&) = delete;

  // A session over the service's queues (fresh descriptor duplicates) with
  // a control session that counts its close calls.
  vib::HapticOutputStreamSession OpenSession();
  // Where the asynchronous callbacks and injected events go.
  void SetCallback(std::shared_ptr<vib::IHapticOutputStreamCallback> callback);

  // Answers the `occurrence`-th command with `tag` (1 = the first; 0 = every
  // one without a script of its own) as `script` says.
  void Script(CommandTag tag, ReplyScript script, int occurrence = 0);

  // The commands received, in their debug form ("Start(true)").
  std::vector<std::string> Commands();
  // Waits (without failing) until `count` commands arrived; false when the
  // limit passed first.
  bool WaitForCommands(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The packets drained from the data queue, in order.
  std::vector<HapticPacket> Packets();
  // Packets that arrived with each command, in command order.
  std::vector<size_t> PacketsPerCommand();
  int control_closes() const;
  // For each command after the first: nanoseconds from the service's last
  // signal (its reply in synchronous mode, its onBurstReady in asynchronous
  // mode) to the command's arrival, which follows the window's data.
  std::vector<int64_t> SignalToCommandNanos();

  // Injected callbacks, called on the caller's thread.
  void SendError();
  void SendClose();
  void SendBurstReady();
  void SendCompleteReady();

  // Writes a reply without a command (a stale reply for the next exchange).
  void PushReply(const HapticStreamReply& reply);
  // Occupies `count` slots of the data queue (zero elements nobody drains
  // before the next command).
  void FillData(size_t count);

 private:
  class ControlSession;
  enum class Event { kBurstReady, kCompleteReady, kError, kClose };
  void Serve();
  // Queues a callback for the notifier thread.
  void Post(Event event);
  void Notify();
  void Deliver(Event event);
  void MarkSignal();
  ReplyScript ScriptFor(const HapticStreamCommand& command, int occurrence);
  std::shared_ptr<vib::IHapticOutputStreamCallback> callback();

  const FakeServiceOptions options_;
  vodara::MQDescriptor command_desc_;
  vodara::MQDescriptor reply_desc_;
  vodara::MQDescriptor data_desc_;
  std::unique_ptr<MessageQueueBase> command_;
  std::unique_ptr<MessageQueueBase> reply_;
  std::unique_ptr<MessageQueueBase> data_;
  std::shared_ptr<ControlSession> control_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<vib::IHapticOutputStreamCallback> callback_;
  std::map<std::pair<int32_t, int>, ReplyScript> scripts_;
  std::map<int32_t, int> seen_;
  std::vector<std::string> commands_;
  std::vector<HapticPacket> packets_;
  std::vector<size_t> packets_per_command_;
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_signal_;
  std::vector<int64_t> signal_to_command_;
  std::deque<Event> events_;  // posted, not yet delivered
  std::condition_variable posted_;
  bool notifier_stopping_ = false;
  std::thread thread_;
  std::thread notifier_;
};

}  // namespace korvane::vibrator_writer::testing
