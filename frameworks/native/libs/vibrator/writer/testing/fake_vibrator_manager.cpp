/*
 * Stands in for the vibrator manager by creating a separate fake haptic service for each accepted
 * stream open. Scripts are stored here and copied into each new service, which then answers its
 * own stream independently. Of the remaining calls, some report success and others an unsupported
 * operation. The mutex mu_ guards the script and service lists.
 */
#include "vibrator_writer/testing/fake_vibrator_manager.h"

namespace korvane::vibrator_writer::testing {

using binder_safe::Status;

std::shared_ptr<FakeHapticService> FakeVibratorManager::latest() {
  std::lock_guard<std::mutex> lock(mu_);
  return services_.empty() ? nullptr : services_.back();
}

// Services already open are unaffected. Scripts are replayed in the order added, so a later one
// for the same tag and occurrence replaces the earlier.
void FakeVibratorManager::Script(CommandTag tag, ReplyScript script, int occurrence) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.emplace_back(tag, script, occurrence);
}

// Refused opens are not counted, because they return before a service is listed.
int FakeVibratorManager::opens() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(services_.size());
}

Status FakeVibratorManager::getCapabilities(int32_t* ret) {
  *ret = 0;
  return Status::ok();
}
Status FakeVibratorManager::getVibratorIds(std::vector<int32_t>* ret) {
  *ret = {1};
  return Status::ok();
}
// Reports the call as unsupported and leaves the output pointer untouched, as the two
// session-starting methods below also do.
Status FakeVibratorManager::getVibrator(int32_t, std::shared_ptr<vib::IVibrator>*) {
  return Status::from_exception(EX_UNSUPPORTED_OPERATION);
}
Status FakeVibratorManager::prepareSynced(const std::vector<int32_t>&) { return Status::ok(); }
Status FakeVibratorManager::triggerSynced(const std::shared_ptr<vib::IVibratorCallback>&) {
  return Status::ok();
}
Status FakeVibratorManager::cancelSynced() { return Status::ok(); }
Status FakeVibratorManager::startSession(const std::vector<int32_t>&,
                                         const vib::VibrationSessionConfig&,
                                         const std::shared_ptr<vib::IVibratorCallback>&,
                                         std::shared_ptr<vib::IVibrationSession>*) {
  return Status::from_exception(EX_UNSUPPORTED_OPERATION);
}
Status FakeVibratorManager::clearSessions() { return Status::ok(); }
Status FakeVibratorManager::startHapticGeneratorSession(const std::vector<int32_t>&,
                                                        const vib::HapticGeneratorConfig&,
                                                        const std::shared_ptr<vib::IVibratorCallback>&,
                                                        vib::HapticGeneratorSession*) {
  return Status::from_exception(EX_UNSUPPORTED_OPERATION);
}
Status FakeVibratorManager::setVibrationMetadata() { return Status::ok(); }

Status FakeVibratorManager::getHapticOutputStreamSpec(vib::HapticOutputStreamSpec* ret) {
  ret->packetDataDurationMillis = options_.packet_ms;
  return Status::ok();
}

Status FakeVibratorManager::openHapticOutputStream(
    const vib::HapticOutputStreamConfig& config,
    const std::shared_ptr<vib::IHapticOutputStreamCallback>& cb,
    vib::HapticOutputStreamSession* ret) {
  if (options_.refuse_open) return Status::from_service_specific(5, "no stream for you");
  FakeServiceOptions service_options = options_.service;
  // The caller's configuration overrides whatever mode the service options held.
  service_options.async_mode = config.asyncMode;
  auto service = std::make_shared<FakeHapticService>(service_options);
  // Must precede the injected error and close below, since a service without a callback drops
  // events silently.
  service->SetCallback(cb);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copying the scripts and listing the service under one lock means that a concurrent Script
    // call takes effect either for this whole open or only for later ones. The service's own mutex
    // is taken inside this one.
    for (const auto& [tag, script, occurrence] : scripts_) service->Script(tag, script, occurrence);
    services_.push_back(service);
  }
  *ret = service->OpenSession();
  // Sent on this thread before the open returns, so the writer must cope with a callback for a
  // session it has not received yet. The open still succeeds, and with both options set the error
  // comes first.
  if (options_.error_in_open) service->SendError();
  if (options_.close_in_open) service->SendClose();
  return Status::ok();
}

}  // namespace korvane::vibrator_writer::testing
