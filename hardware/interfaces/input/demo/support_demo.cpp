// A short tour of the small interface libraries: an input processor served
// by another (loopback) process classifies an event and refuses a method
// this build does not carry; the Parcel-class types show their frames and
// refuse a forged array; the secure element's reset reasons print; the
// queue time-out conversion saturates.
#include <cinttypes>
#include <cstdio>

#include <fmq/timeout_nanos.h>
#include <ifgen/korvane/hardware/drm.h>
#include <ifgen/korvane/hardware/input.h>
#include <ifgen/korvane/hardware/input/processor.h>
#include <korvane/binder_test.h>
#include <secelem_types/ifgen/korvane/hardware/secure_element/common.h>

namespace ip = ::ifgen::korvane::hardware::input::processor;
namespace ic = ::ifgen::korvane::hardware::input::common;

namespace {

// Runs four separate sections from main, each printing its results. Processor is the service end
// of the first: it is built while the loopback harness is switched to a new process, and main then
// returns to process 0 and calls it through a proxy. The second section dumps a written parcel
// with PrintWords, then refills that parcel by hand for a reader to reject. The last two convert
// values and print them.
class Processor : public ip::BnInputProcessor {
 public:
  // Two or more pointers give the ambiguous gesture; one or none gives the deep press.
  ndk::ScopedKStatus classify(const ic::MotionEvent& event, ic::Classification* ret) override {
    *ret = event.pointers.size() > 1 ? ic::Classification::AMBIGUOUS_GESTURE : ic::Classification::DEEP_PRESS;
    return ndk::ScopedKStatus::ok();
  }
  ndk::ScopedKStatus reset() override { return ndk::ScopedKStatus::ok(); }
  ndk::ScopedKStatus resetDevice(int32_t) override { return ndk::ScopedKStatus::ok(); }
  ndk::ScopedKStatus registerListener(const std::shared_ptr<ip::IInputProcessorListener>&) override {
    return ndk::ScopedKStatus::ok();
  }
  ndk::ScopedKStatus unregisterListener(const std::shared_ptr<ip::IInputProcessorListener>&) override {
    return ndk::ScopedKStatus::ok();
  }
  ndk::ScopedKStatus setScanOffset(const ip::InputDeviceIdentifier&, int64_t) override {
    // Reached when the stub is called directly in its own process; the proxy held by main refuses
    // the call itself.
    std::printf("  (never printed across processes)\n");
    return ndk::ScopedKStatus::ok();
  }
};

// Reads from position 0 until a read fails at the end of the data, so HdcpLevels(1, 2) prints 12 1
// 2, where 12 is the frame size including its own word. The parcel is left rewound.
void PrintWords(const char* what, const korvane::Parcel& p) {
  std::printf("%s:", what);
  p.setDataPosition(0);
  int32_t w = 0;
  while (p.readInt32(&w) == korvane::OK) std::printf(" %d", w);
  std::printf("\n");
  p.setDataPosition(0);
}

}  // namespace

int main() {
  std::printf("== input processor across two processes\n");
  const KBinderProcess service = KBinderTest_newProcess();
  KBinderTest_enterProcess(service);
  // The stub must be made while the service process is current, so that the view taken from
  // process 0 is remote and calls go through the proxy.
  auto impl = ndk::SharedRefBase::make<Processor>();
  ndk::SpKIBinder local = impl->asBinder();
  KBinderTest_enterProcess(0);
  auto proxy = ip::IInputProcessor::fromBinder(ndk::SpKIBinder(KBinderTest_viewFrom(local.get(), 0)));
  ic::MotionEvent event;
  event.pointers.resize(2);
  ic::Classification c{};
  ndk::ScopedKStatus st = proxy->classify(event, &c);
  std::printf("classify(2 pointers): %s, classification %d\n", st.isOk() ? "ok" : "failed",
              static_cast<int>(c));
  int32_t version = 0;
  proxy->getInterfaceVersion(&version);
  std::printf("remote version %d\n", version);
  st = proxy->setScanOffset(ip::InputDeviceIdentifier(), 10);
  std::printf("setScanOffset: status %d (unknown transaction, nothing sent)\n", st.getStatus());

  std::printf("== Parcel-class types\n");
  korvane::hardware::drm::HdcpLevels levels;
  levels.connected = 1;
  levels.maximum = 2;
  korvane::Parcel p;
  levels.writeToParcel(&p);
  PrintWords("HdcpLevels(1, 2)", p);
  std::printf("HdcpLevels stability %d (vintf)\n", static_cast<int>(levels.getStability()));
  // Empties the parcel so that the forged frame starts at position 0.
  p.freeData();
  // Frame size 36, three ints, an empty timings array, then a channel count of 20 with only two
  // words left behind it.
  for (int32_t w : {36, 7, 0, 0, 0, 20, 1, 12}) p.writeInt32(w);
  p.setDataPosition(0);
  korvane::hardware::input::InputDeviceVibrationEffect effect;
  std::printf("effect claiming 20 channels in 8 bytes: status %d (bad value)\n",
              effect.readFromParcel(&p));

  std::printf("== secure element reset reasons\n");
  namespace rr = secelem_types::ifgen::korvane::hardware::secure_element::common::ResetReason;
  for (int32_t v : {1, 4, 7}) {
    std::printf("%d -> %s\n", v, rr::to_string(static_cast<rr::ResetReason>(v)).c_str());
  }

  std::printf("== queue time-outs\n");
  // 1 s and 500000000 ns make 1500000000 ns; UINT64_MAX seconds exceeds what int64_t nanoseconds
  // can hold.
  const std::optional<fmq::Duration> spans[] = {
      std::nullopt, fmq::Duration{0, 0}, fmq::Duration{1, 500000000}, fmq::Duration{UINT64_MAX, 999999999}};
  for (const auto& d : spans) {
    if (d) {
      std::printf("%" PRIu64 " s %u ns -> %" PRId64 " ns\n", d->seconds, d->nanos, fmq::timeout_nanos(d));
    } else {
      std::printf("none -> %" PRId64 " (no limit)\n", fmq::timeout_nanos(d));
    }
  }
  return 0;
}
