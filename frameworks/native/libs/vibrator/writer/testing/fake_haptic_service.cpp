/*
 * Plays the service end of a haptic stream: commands come in through one shared-memory queue,
 * packets through a second, and replies go out through a third. One thread runs Serve, which reads
 * a command, drains its packets, looks up the scripted answer and replies. Callbacks that Serve
 * owes go through Post into a deque, and a second thread takes them out in Notify and hands them
 * to Deliver. The mutex mu_ guards the scripts, records, event deque and stop flags that these
 * threads share with the test's calls.
 */
#include "vibrator_writer/testing/fake_haptic_service.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "fmq/ErasedMessageQueue.h"
#include "queue_builder.h"

namespace korvane::vibrator_writer::testing {

namespace {

constexpr uint32_t kRead = ErasedMessageQueue::kReadNotification;
constexpr uint32_t kWrite = ErasedMessageQueue::kWriteNotification;
// How long the service thread sleeps in a read before it looks at stopping_.
constexpr int64_t kPollNs = 20'000'000;

using SessionQueue = decltype(vib::HapticOutputStreamSession::commandQueue);

// Builds a session's own view of a queue: each descriptor is duplicated, so the session can close
// its copies while the service keeps using the originals. A failed duplication aborts the process,
// so no session goes out with a missing descriptor.
SessionQueue ForSession(const vodara::MQDescriptor& desc) {
  SessionQueue out;
  out.grantors = desc.grantors;
  for (const auto& fd : desc.handle.fds) {
    const int copy = fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      perror("fcntl(F_DUPFD_CLOEXEC)");
      abort();
    }
    out.handle.fds.emplace_back(base::unique_fd(copy));
  }
  out.handle.ints = desc.handle.ints;
  out.quantum = desc.quantum;
  out.flags = desc.flags;
  return out;
}

// Supplies the reply state when a script sets none. An asynchronous Complete still reports active,
// because its end is announced later by onCompleteReady; a synchronous one has already finished
// when the reply is written.
int32_t DefaultState(CommandTag tag, bool async_mode) {
  switch (tag) {
    case CommandTag::kStart: return kHalIdle;
    case CommandTag::kBurst: return kHalActive;
    case CommandTag::kComplete: return async_mode ? kHalActive : kHalIdle;
    case CommandTag::kStop: return kHalStandby;
    default: return kHalIdle;
  }
}

}  // namespace

class FakeHapticService::ControlSession : public vib::IVibrationSession {
 public:
  explicit ControlSession(int32_t close_error) : close_error_(close_error) {}
  binder_safe::Status close() override {
    // Counted before the status is chosen, so a refused close counts too.
    closes++;
    return close_error_ == 0 ? binder_safe::Status::ok()
                             : binder_safe::Status::from_service_specific(close_error_, "refused");
  }
  binder_safe::Status abort() override { return binder_safe::Status::ok(); }
  std::atomic<int> closes{0};

 private:
  const int32_t close_error_;
};

// The queues open from descriptors initialised before them, and the threads start in the body,
// once every member they touch exists.
FakeHapticService::FakeHapticService(FakeServiceOptions options)
    : options_(options),
      command_desc_(vodara::testing::MakeQueueDescriptor(options.command_quantum,
                                                         options.command_capacity)),
      reply_desc_(vodara::testing::MakeQueueDescriptor(options.reply_quantum,
                                                       options.reply_capacity)),
      data_desc_(vodara::testing::MakeQueueDescriptor(options.data_quantum, options.data_capacity,
                                                      options.data_event_flag)),
      command_(vodara::testing::OpenQueue(command_desc_, /*resetPointers=*/true)),
      reply_(vodara::testing::OpenQueue(reply_desc_, /*resetPointers=*/true)),
      data_(vodara::testing::OpenQueue(data_desc_, /*resetPointers=*/true)),
      control_(std::make_shared<ControlSession>(options.control_close_error)) {
  notifier_ = std::thread([this] { Notify(); });
  thread_ = std::thread([this] { Serve(); });
}

// Stops the threads in order: Serve may still post events while it finishes a command, so it is
// joined before the notifier is told to stop. An idle Serve notices stopping_ when its current
// read times out, after at most about 20 ms.
FakeHapticService::~FakeHapticService() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    notifier_stopping_ = true;
  }
  posted_.notify_one();
  notifier_.join();  // after delivering what was posted
}

void FakeHapticService::Post(Event event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
  }
  posted_.notify_one();
}

void FakeHapticService::Notify() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    posted_.wait(lock, [&] { return !events_.empty() || notifier_stopping_; });
    // Waking with nothing queued means the stop flag is set. Testing the deque rather than the
    // flag lets events posted before the stop go out first.
    if (events_.empty()) return;
    const Event event = events_.front();
    events_.pop_front();
    // Deliver takes mu_ again through callback(), and the mutex is not recursive, so holding it
    // here would deadlock.
    lock.unlock();
    Deliver(event);
    lock.lock();
  }
}

void FakeHapticService::Deliver(Event event) {
  // Works on its own reference, so SetCallback can swap the callback during a call without
  // destroying the object in use. Without a callback the event is dropped.
  std::shared_ptr<vib::IHapticOutputStreamCallback> cb = callback();
  if (!cb) return;
  switch (event) {
    case Event::kBurstReady: (void)cb->onBurstReady(); break;
    case Event::kCompleteReady: (void)cb->onCompleteReady(); break;
    case Event::kError: (void)cb->onError(); break;
    case Event::kClose: (void)cb->onClose(); break;
  }
}

// Sessions opened from one service share its queues and its control object, so their close calls
// add up in one counter.
vib::HapticOutputStreamSession FakeHapticService::OpenSession() {
  vib::HapticOutputStreamSession session;
  session.commandQueue = ForSession(command_desc_);
  session.replyQueue = ForSession(reply_desc_);
  session.dataQueue = ForSession(data_desc_);
  session.control = vib::BnVibrationSession::make(control_);
  return session;
}

void FakeHapticService::SetCallback(std::shared_ptr<vib::IHapticOutputStreamCallback> callback) {
  std::lock_guard<std::mutex> lock(mu_);
  callback_ = std::move(callback);
}

std::shared_ptr<vib::IHapticOutputStreamCallback> FakeHapticService::callback() {
  std::lock_guard<std::mutex> lock(mu_);
  return callback_;
}

void FakeHapticService::Script(CommandTag tag, ReplyScript script, int occurrence) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[{static_cast<int32_t>(tag), occurrence}] = script;
}

ReplyScript FakeHapticService::ScriptFor(const HapticStreamCommand& command, int occurrence) {
  std::lock_guard<std::mutex> lock(mu_);
  // The exact occurrence wins over the general entry 0. With Burst scripts for 2 and 0, the second
  // Burst takes the first script and other Bursts take the second. Occurrences count from 1, so 0
  // never matches a real one.
  for (int key : {occurrence, 0}) {
    if (auto it = scripts_.find({command.tag, key}); it != scripts_.end()) return it->second;
  }
  return ReplyScript{};
}

std::vector<std::string> FakeHapticService::Commands() {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

// Counts recorded commands, so with record off any count above zero waits out the limit. A true
// result does not mean the last command has been answered, since Serve records it before it
// replies.
bool FakeHapticService::WaitForCommands(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return commands_.size() >= count; });
}

std::vector<HapticPacket> FakeHapticService::Packets() {
  std::lock_guard<std::mutex> lock(mu_);
  return packets_;
}

std::vector<size_t> FakeHapticService::PacketsPerCommand() {
  std::lock_guard<std::mutex> lock(mu_);
  return packets_per_command_;
}

std::vector<int64_t> FakeHapticService::SignalToCommandNanos() {
  std::lock_guard<std::mutex> lock(mu_);
  return signal_to_command_;
}

int FakeHapticService::control_closes() const { return control_->closes.load(); }

// These bypass the notifier's deque, so an injected callback can overtake events that are posted
// but not yet delivered.
void FakeHapticService::SendError() { Deliver(Event::kError); }
void FakeHapticService::SendClose() { Deliver(Event::kClose); }
void FakeHapticService::SendBurstReady() { Deliver(Event::kBurstReady); }
void FakeHapticService::SendCompleteReady() { Deliver(Event::kCompleteReady); }

void FakeHapticService::PushReply(const HapticStreamReply& reply) {
  if (!reply_->writeBlocking(&reply, 1, kRead, kWrite, kPollNs)) abort();
}

void FakeHapticService::FillData(size_t count) {
  std::vector<uint8_t> zeros(count * static_cast<size_t>(options_.data_quantum));
  if (!data_->write(zeros.data(), count)) abort();
}

// Starts a gap measurement. Serve clears the mark at the next command, so one mark yields at most
// one sample.
void FakeHapticService::MarkSignal() {
  std::lock_guard<std::mutex> lock(mu_);
  last_signal_ = std::chrono::steady_clock::now();
}

void FakeHapticService::Serve() {
  // Elements as the service declares them; the writer reads the first bytes.
  std::vector<uint8_t> command_bytes(static_cast<size_t>(options_.command_quantum));
  std::vector<uint8_t> data_bytes;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    // A timeout returns to the top of the loop, where stopping_ is checked again.
    if (!command_->readBlocking(command_bytes.data(), 1, kRead, kWrite, kPollNs)) continue;
    HapticStreamCommand command;
    // The declared element size may differ from the struct's, so the copy stops at the shorter of
    // the two.
    memcpy(&command, command_bytes.data(), std::min(command_bytes.size(), sizeof command));

    // The packets that came with this command.
    std::vector<HapticPacket> received;
    // Takes the count once: packets must be in the queue before their command, and one that lands
    // after this point is credited to a later command.
    if (const size_t ready = options_.drain_data ? data_->availableToRead() : 0; ready > 0) {
      data_bytes.resize(ready * static_cast<size_t>(options_.data_quantum));
      if (data_->readBlocking(data_bytes.data(), ready, kRead, kWrite, kPollNs)) {
        for (size_t i = 0; i < ready; ++i) {
          HapticStreamData element;
          memcpy(&element, data_bytes.data() + i * static_cast<size_t>(options_.data_quantum),
                 std::min(sizeof element, static_cast<size_t>(options_.data_quantum)));
          received.push_back(element.packet);
        }
      }
    }
    // Read before taking mu_, so waiting for the lock does not lengthen the measured gap.
    const auto arrived = std::chrono::steady_clock::now();
    int occurrence;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (last_signal_) {
        signal_to_command_.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - *last_signal_).count());
        // Only an answered Burst sets a new mark, so a command that follows a Start, for example,
        // adds no sample.
        last_signal_.reset();
      }
      // Counted even with record off, because scripts are chosen by occurrence.
      occurrence = ++seen_[command.tag];
      if (options_.record) {
        commands_.push_back(command.DebugString());
        packets_per_command_.push_back(received.size());
        packets_.insert(packets_.end(), received.begin(), received.end());
      }
    }
    changed_.notify_all();

    const ReplyScript script = ScriptFor(command, occurrence);
    const auto tag = static_cast<CommandTag>(command.tag);
    int64_t playing_ms = 0;
    // Only PWLE packets add time, and a negative duration counts as zero: 20, -5 and 10 give 30
    // ms.
    for (const HapticPacket& p : received) playing_ms += p.is_pwle() ? std::max(p.duration_ms(), 0) : 0;
    const auto play = [&] {
      if (options_.play_packets) std::this_thread::sleep_for(std::chrono::milliseconds(playing_ms));
    };
    // Synchronous mode plays before the reply, so the reply marks the end of playback.
    // Asynchronous mode replies at once and plays before the callback.
    if (!options_.async_mode) play();
    if (!script.withhold_reply) {
      HapticStreamReply reply;
      reply.tag = script.tag;
      reply.status = script.status;
      reply.current_state = script.state.value_or(DefaultState(tag, options_.async_mode));
      // The buffer starts zeroed, so an element declared larger than the struct goes out padded
      // with zeros.
      std::vector<uint8_t> bytes(static_cast<size_t>(options_.reply_quantum));
      memcpy(bytes.data(), &reply, std::min(bytes.size(), sizeof reply));
      (void)reply_->writeBlocking(bytes.data(), 1, kRead, kWrite, kPollNs);
      // This thread also reads the next command, so the mark is in place before that command is
      // measured, however fast the writer reacts.
      if (!options_.async_mode && tag == CommandTag::kBurst) MarkSignal();
    }
    if (options_.async_mode && !script.withhold_callback) {
      play();
      if (tag == CommandTag::kBurst) {
        // Marked before posting, so the gap includes the notifier's delivery time and the callback
        // cannot run ahead of the mark.
        MarkSignal();
        Post(Event::kBurstReady);
      }
      if (tag == CommandTag::kComplete) Post(Event::kCompleteReady);
    }
    // Posted last, so these arrive after this command's ready callback, and an error comes before
    // a close.
    if (script.error_after_reply) Post(Event::kError);
    if (script.close_after_reply) Post(Event::kClose);
  }
}

}  // namespace korvane::vibrator_writer::testing
