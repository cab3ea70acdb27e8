// Fake vibrator services for the binding tests and the demo: a manager with
// two vibrators (ids 3 and 7) that journals what reaches it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <ifgen/korvane/hardware/vibrator.h>

namespace vibrator_fakes {

namespace vib = ::ifgen::korvane::hardware::vibrator;
using binder_safe::Status;

// Implements the vibrator interfaces with fixed answers, so a caller can tell whether arguments
// and results came through unchanged. FakeManager builds its vibrators once and hands them out by
// id; manager and vibrators write the arguments they receive as text into one shared Journal,
// which the caller drains with take(). Plain getters answer constants or values derived from the
// id and leave no journal entry. The journal is held by raw pointer, so it must outlive the fakes.
// The callback fakes count their calls and then answer with an error, which a one-way caller
// should not notice.
constexpr char kServiceName[] = "korvane.hardware.vibrator.IVibratorManager/default";

// Everything an implementation received, as text, in call order.
class Journal {
 public:
  // The lock lets add and take run on different threads.
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Hands over the entries and empties the journal in one locked step, so an entry is returned by
  // one take only and a second call straight after gives an empty vector.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Reduces a callback to whether it is null, which keeps journal lines the same from run to run.
std::string cb_text(const std::shared_ptr<vib::IVibratorCallback>& cb) {
  return cb ? "cb" : "null";
}

class FakeCallback : public vib::IVibratorCallback {
 public:
  Status onComplete() override {
    completions++;
    return Status::from_service_specific(9, "ignored");
  }
  // Atomic because a test polls it while the call may still be arriving on another thread.
  std::atomic<int> completions{0};
};

// One method succeeds and the other fails with service-specific error 5, so both outcomes can be
// checked through a returned session.
class FakeSession : public vib::IVibrationSession {
 public:
  Status close() override { return Status::ok(); }
  Status abort() override { return Status::from_service_specific(5, "cannot abort"); }
};

// Vibrator `id` answers values derived from its id so that the two are told
// apart.
class FakeVibrator : public vib::IVibrator {
 public:
  FakeVibrator(int32_t id, Journal* journal) : id_(id), journal_(journal) {}

  // The id offset gives 1003 for vibrator 3 and 1007 for vibrator 7.
  Status getCapabilities(int32_t* ret) override { return give(ret, 1000 + id_); }
  Status off() override { return note("off"); }
  Status on(int32_t timeoutMs, const std::shared_ptr<vib::IVibratorCallback>& cb) override {
    // The callback runs before the journal entry is written, and its status is dropped, so the
    // error FakeCallback returns does not change the result of on().
    if (cb) cb->onComplete();
    return note("on " + std::to_string(timeoutMs) + " " + cb_text(cb));
  }
  Status perform(int32_t effect, int8_t strength, const std::shared_ptr<vib::IVibratorCallback>& cb,
                 int32_t* ret) override {
    // Journals the arguments and also returns a result; vibrator 7 answers 333 + 7 = 340.
    // std::to_string promotes the int8_t strength to int, so -2 is written as a number and not as
    // a character.
    note("perform " + std::to_string(effect) + " " + std::to_string(strength) + " " + cb_text(cb));
    return give(ret, 333 + id_);
  }
  Status getSupportedEffects(std::vector<vib::Effect>* ret) override {
    return give(ret, {vib::Effect::TEXTURE_TICK, static_cast<vib::Effect>(77)});
  }
  Status setAmplitude(float amplitude) override {
    // std::to_string writes a float with six decimals, so 0.5 becomes 0.500000 in the journal.
    return note("setAmplitude " + std::to_string(amplitude));
  }
  Status setExternalControl(bool enabled) override {
    return note(std::string("setExternalControl ") + (enabled ? "true" : "false"));
  }
  Status getCompositionDelayMax(int32_t* ret) override { return give(ret, 8 + id_); }
  Status getCompositionSizeMax(int32_t* ret) override { return give(ret, 9 + id_); }
  Status getSupportedPrimitives(std::vector<vib::CompositePrimitive>* ret) override {
    return give(ret, {vib::CompositePrimitive::LOW_TICK, static_cast<vib::CompositePrimitive>(99)});
  }
  Status getPrimitiveDuration(vib::CompositePrimitive p, int32_t* ret) override {
    // Ties the answer to the argument: a result of 30 means that the value 3 arrived.
    return give(ret, 10 * static_cast<int32_t>(p));
  }
  Status compose(const std::vector<vib::CompositeEffect>& c,
                 const std::shared_ptr<vib::IVibratorCallback>& cb) override {
    // Each effect adds one group, so {10, 1, 0.5f} becomes 10/1/0.500000. An empty list leaves
    // just the word compose and the callback text.
    std::string text = "compose";
    for (const auto& e : c) {
      text += " " + std::to_string(e.value1) + "/" + std::to_string(e.value2) + "/" +
              std::to_string(e.value3);
    }
    return note(text + " " + cb_text(cb));
  }
  Status getSupportedAlwaysOnEffects(std::vector<vib::Effect>* ret) override {
    return give(ret, {vib::Effect::POP});
  }
  Status alwaysOnEnable(int32_t id, int32_t effect, int8_t strength) override {
    return note("alwaysOnEnable " + std::to_string(id) + " " + std::to_string(effect) + " " +
                std::to_string(strength));
  }
  Status alwaysOnDisable(int32_t id) override { return note("alwaysOnDisable " + std::to_string(id)); }
  Status getResonantFrequency(float* ret) override { return give(ret, 150.5f + id_); }
  Status getQFactor(float* ret) override { return give(ret, 16.25f); }
  Status getFrequencyResolution(float* ret) override { return give(ret, 0.125f); }
  Status getFrequencyMinimum(float* ret) override { return give(ret, 40.75f); }
  Status getBandwidthAmplitudeMap(std::vector<float>* ret) override {
    return give(ret, {0.5f, -0.25f, 1e-3f});
  }
  Status getPwlePrimitiveDurationMax(int32_t* ret) override { return give(ret, 21); }
  Status getPwleCompositionSizeMax(int32_t* ret) override { return give(ret, 22); }
  Status getSupportedBraking(std::vector<int32_t>* ret) override { return give(ret, {0, 1, 23}); }
  Status composePwle(const std::vector<vib::PrimitivePwle>& c,
                     const std::shared_ptr<vib::IVibratorCallback>& cb) override {
    std::string text = "composePwle";
    for (const auto& p : c) {
      // The getters give null for the alternative that is not held, so an element adds text just
      // for the one it holds, and the text follows the order of the list.
      if (const auto* a = p.get_active()) text += " active " + std::to_string(a->value5);
      if (const auto* b = p.get_braking()) text += " braking " + std::to_string(b->value2);
    }
    return note(text + " " + cb_text(cb));
  }
  Status performVendorEffect(const vib::VendorEffect& e,
                             const std::shared_ptr<vib::IVibratorCallback>& cb) override {
    // Stays 0, and is journalled as 0, if the lookup stores nothing.
    int32_t level = 0;
    KPersistableBundle_getInt(e.bundle.get(), "level", &level);
    return note("performVendorEffect " + std::to_string(level) + " " + std::to_string(e.value2) +
                " " + std::to_string(e.value3) + " " + std::to_string(e.value4) + " " +
                cb_text(cb));
  }
  Status getFrequencyToOutputAccelerationMap(
      std::vector<vib::FrequencyAccelerationMapEntry>* ret) override {
    return give(ret, {{100.0f, 0.5f}, {200.0f, 0.75f}});
  }
  Status getPwleV2PrimitiveDurationMaxMillis(int32_t* ret) override { return give(ret, 27); }
  Status getPwleV2CompositionSizeMax(int32_t* ret) override { return give(ret, 28); }
  Status getPwleV2PrimitiveDurationMinMillis(int32_t* ret) override { return give(ret, 29); }
  Status composePwleV2(const vib::CompositePwleV2& c,
                       const std::shared_ptr<vib::IVibratorCallback>& cb) override {
    std::string text = "composePwleV2";
    for (const auto& p : c.primitives) text += " " + std::to_string(p.value3);
    return note(text + " " + cb_text(cb));
  }

 private:
  // Stores the answer and reports success. This form serves single values; a braced list such as
  // {0, 1, 23} cannot deduce V and therefore selects the overload below.
  template <typename T, typename V>
  Status give(T* ret, V value) {
    *ret = value;
    return Status::ok();
  }
  // E is deduced from ret, which lets nested braces such as {100.0f, 0.5f} be built as the element
  // type.
  template <typename E>
  Status give(std::vector<E>* ret, std::initializer_list<E> values) {
    *ret = values;
    return Status::ok();
  }
  // Puts the id in front, as in "7: off", because both vibrators share the journal. The manager's
  // own entries have no such prefix.
  Status note(std::string text) {
    journal_->add(std::to_string(id_) + ": " + text);
    return Status::ok();
  }

  int32_t id_;
  Journal* journal_;
};

class FakeManager : public vib::IVibratorManager {
 public:
  // Wraps each fake in its binder object once, so repeated lookups of an id give the same object.
  // getVibrator depends on the order here: 3 goes to slot 0 and 7 to slot 1.
  explicit FakeManager(Journal* journal) : journal_(journal) {
    for (int32_t id : {3, 7}) {
      vibrators_.push_back(vib::BnVibrator::make(std::make_shared<FakeVibrator>(id, journal)));
    }
  }

  Status getCapabilities(int32_t* ret) override {
    calls++;
    *ret = 0x7f;
    return Status::ok();
  }
  Status getVibratorIds(std::vector<int32_t>* ret) override {
    calls++;
    *ret = {3, 7};
    return Status::ok();
  }
  Status getVibrator(int32_t id, std::shared_ptr<vib::IVibrator>* ret) override {
    calls++;
    // An unknown id is refused before the slot is chosen; otherwise it would be given vibrator 7.
    // The output is left alone in that case.
    if (id != 3 && id != 7) return Status::from_service_specific(2, "no such vibrator");
    *ret = vibrators_[id == 3 ? 0 : 1];
    return Status::ok();
  }
  Status prepareSynced(const std::vector<int32_t>& ids) override {
    calls++;
    std::string text = "prepareSynced";
    for (int32_t id : ids) text += " " + std::to_string(id);
    journal_->add(text);
    return Status::ok();
  }
  Status triggerSynced(const std::shared_ptr<vib::IVibratorCallback>& cb) override {
    calls++;
    // The entry is written before the callback runs, the reverse of FakeVibrator::on.
    journal_->add("triggerSynced " + cb_text(cb));
    if (cb) cb->onComplete();
    return Status::ok();
  }
  Status cancelSynced() override {
    calls++;
    journal_->add("cancelSynced");
    return Status::ok();
  }
  Status startSession(const std::vector<int32_t>& ids, const vib::VibrationSessionConfig& config,
                      const std::shared_ptr<vib::IVibratorCallback>& cb,
                      std::shared_ptr<vib::IVibrationSession>* ret) override {
    calls++;
    // The extension is journalled by its size in raw bytes, not by its contents.
    journal_->add("startSession " + std::to_string(ids.size()) + " holder " +
                  std::to_string(config.extension.raw_size()) + " " + cb_text(cb));
    *ret = vib::BnVibrationSession::make(std::make_shared<FakeSession>());
    return Status::ok();
  }
  Status clearSessions() override {
    calls++;
    journal_->add("clearSessions");
    return Status::ok();
  }
  Status startHapticGeneratorSession(const std::vector<int32_t>& ids,
                                     const vib::HapticGeneratorConfig& config,
                                     const std::shared_ptr<vib::IVibratorCallback>& cb,
                                     vib::HapticGeneratorSession* ret) override {
    calls++;
    journal_->add("startHapticGeneratorSession " + std::to_string(ids.size()) + " " +
                  std::to_string(config.audioConfig.value1) + " " +
                  config.audioConfig.format.value3 + " " + cb_text(cb));
    vib::HapticGeneratorQueues queues;
    queues.value1 = 11;
    queues.queue2.quantum = 36;
    // unique_fd takes ownership of the descriptor, and moving the struct into the reply below
    // passes that ownership on without closing it.
    queues.queue2.handle.fds.emplace_back(
        korvane::base::unique_fd(open("/dev/null", O_RDONLY | O_CLOEXEC)));
    ret->queues.push_back(std::move(queues));
    return Status::ok();
  }
  Status setVibrationMetadata() override {
    calls++;
    return Status::ok();
  }
  Status openHapticOutputStream(const vib::HapticOutputStreamConfig& config,
                                const std::shared_ptr<vib::IHapticOutputStreamCallback>& cb,
                                vib::HapticOutputStreamSession* ret) override {
    calls++;
    journal_->add("openHapticOutputStream " + std::to_string(config.vibratorId) + " " +
                  (cb ? "cb" : "null"));
    ret->commandQueue.quantum = 36;
    return Status::ok();
  }
  Status getHapticOutputStreamSpec(vib::HapticOutputStreamSpec* ret) override {
    calls++;
    ret->packetDataDurationMillis = 20;
    return Status::ok();
  }

  // Raised on entry to each manager method, even when the call is then refused. A test compares it
  // before and after to show that a call did not get here.
  std::atomic<int> calls{0};

 private:
  Journal* journal_;
  std::vector<std::shared_ptr<vib::IVibrator>> vibrators_;
};

// Gives each method its own slot in calls, numbered from 0 in the order below, so a test can tell
// which calls arrived and how often.
class StreamCallback : public vib::IHapticOutputStreamCallback {
 public:
  Status onError() override { return count(0); }
  Status onBurstReady() override { return count(1); }
  Status onCompleteReady() override { return count(2); }
  Status onClose() override { return count(3); }
  std::atomic<int> calls[4] = {};

 private:
  Status count(int i) {
    calls[i]++;
    return Status::from_exception(EX_ILLEGAL_STATE);
  }
};

}  // namespace vibrator_fakes
