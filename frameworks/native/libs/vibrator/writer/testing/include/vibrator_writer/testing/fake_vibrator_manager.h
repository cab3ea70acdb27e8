// A vibrator manager of this process whose two stream methods answer: the
// stream's `HapticOutputStreamSpec` (a packet window of `packet_ms`) and a
// session over a new FakeHapticService per open. Every other method answers
// OK with nothing. Faults: a `HapticOutputStreamSpec` of another window, a
// refused open, and onError or onClose sent from inside the open call.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <ifgen/korvane/hardware/vibrator.h>

#include "vibrator_writer/testing/fake_haptic_service.h"

namespace korvane::vibrator_writer::testing {

inline constexpr char kManagerServiceName[] = "korvane.hardware.vibrator.IVibratorManager/default";

struct FakeManagerOptions {
  int32_t packet_ms = 20;
  FakeServiceOptions service;  // async_mode follows each open's configuration
  bool refuse_open = false;
  bool error_in_open = false;
  bool close_in_open = false;
};

class FakeVibratorManager : public vib::IVibratorManager {
 public:
  explicit FakeVibratorManager(FakeManagerOptions options) : options_(options) {}

  // The service of the latest open, or null.
  std::shared_ptr<FakeHapticService> latest();
  // Scripts applied to every service opened from now on.
  void Script(CommandTag tag, ReplyScript script, int occurrence = 0);
  int opens();

  binder_safe::Status getCapabilities(int32_t* ret) override;
  binder_safe::Status getVibratorIds(std::vector<int32_t>* ret) override;
  binder_safe::Status getVibrator(int32_t id, std::shared_ptr<vib::IVibrator>* ret) override;
  binder_safe::Status prepareSynced(const std::vector<int32_t>& ids) override;
  binder_safe::Status triggerSynced(const std::shared_ptr<vib::IVibratorCallback>& cb) override;
  binder_safe::Status cancelSynced() override;
  binder_safe::Status startSession(const std::vector<int32_t>& ids,
                                   const vib::VibrationSessionConfig& config,
                                   const std::shared_ptr<vib::IVibratorCallback>& cb,
                                   std::shared_ptr<vib::IVibrationSession>* ret) override;
  binder_safe::Status clearSessions() override;
  binder_safe::Status startHapticGeneratorSession(const std::vector<int32_t>& ids,
                                                  const vib::HapticGeneratorConfig& config,
                                                  const std::shared_ptr<vib::IVibratorCallback>& cb,
                                                  vib::HapticGeneratorSession* ret) override;
  binder_safe::Status setVibrationMetadata() override;
  binder_safe::Status openHapticOutputStream(const vib::HapticOutputStreamConfig& config,
                                             const std::shared_ptr<vib::IHapticOutputStreamCallback>& cb,
                                             vib::HapticOutputStreamSession* ret) override;
  binder_safe::Status getHapticOutputStreamSpec(vib::HapticOutputStreamSpec* ret) override;

 private:
  const FakeManagerOptions options_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeHapticService>> services_;  // kept for the process's tests
  std::vector<std::tuple<CommandTag, ReplyScript, int>> scripts_;
};

}  // namespace korvane::vibrator_writer::testing
