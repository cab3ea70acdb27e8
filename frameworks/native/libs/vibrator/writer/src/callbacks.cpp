// The service's one-way callbacks and the slot through which they find the
// writer.
#include "korvane-logging/logging.h"
#include "vibrator_writer/haptic_output_stream_writer.h"

namespace korvane::vibrator_writer {

std::shared_ptr<HapticOutputStreamWriter> WriterSlot::Reach() {
  std::lock_guard<std::mutex> lock(mu_);
  return attached_ ? writer_.lock() : nullptr;
}

std::shared_ptr<HapticOutputStreamWriter> WriterSlot::RecordOrReach(bool close) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!attached_) {
    (close ? pending_close_ : pending_error_) = true;
    return nullptr;
  }
  return writer_.lock();
}

std::pair<bool, bool> WriterSlot::Attach(const std::shared_ptr<HapticOutputStreamWriter>& writer) {
  std::lock_guard<std::mutex> lock(mu_);
  std::pair<bool, bool> pending{false, false};
  if (!attached_) pending = {pending_error_, pending_close_};
  attached_ = true;
  writer_ = writer;
  return pending;
}

void HapticOutputStreamCallback::MarkReady(ReplyState ready, const char* line) {
  // The strong reference may be the last one (the stream let go meanwhile):
  // the writer is then destroyed here, on the binder thread.
  std::shared_ptr<HapticOutputStreamWriter> writer = slot_->Reach();
  if (!writer) return;
  KLOG_DEBUG(kLogTarget, "HapticOutputStreamWriter: {} called for vibrator {}", line,
             writer->vibrator_id());
  writer->on_ready(ready);
}

binder_safe::Status HapticOutputStreamCallback::onBurstReady() {
  MarkReady(ReplyState::kBurstReady, "on_burst_ready");
  return binder_safe::Status::ok();
}

binder_safe::Status HapticOutputStreamCallback::onCompleteReady() {
  MarkReady(ReplyState::kCompleteReady, "on_complete_ready");
  return binder_safe::Status::ok();
}

binder_safe::Status HapticOutputStreamCallback::onError() {
  if (std::shared_ptr<HapticOutputStreamWriter> writer = slot_->RecordOrReach(/*close=*/false)) {
    writer->on_error();
  }
  return binder_safe::Status::ok();
}

binder_safe::Status HapticOutputStreamCallback::onClose() {
  if (std::shared_ptr<HapticOutputStreamWriter> writer = slot_->RecordOrReach(/*close=*/true)) {
    writer->on_close();
  }
  return binder_safe::Status::ok();
}

}  // namespace korvane::vibrator_writer
