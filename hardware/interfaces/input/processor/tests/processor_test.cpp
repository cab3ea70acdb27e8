// The input processor package: its two parcelables' frames, both
// interfaces proxy to stub through the loopback transport, the unavailable
// methods, the descriptor fallback and the hooks every class carries.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include <ifgen/korvane/hardware/input/processor.h>
#include <korvane/binder_test.h>
#include <korvane/properties_test.h>
#include <ndk-testing/loopback.h>
#include <ndk-testing/parcels.h>

namespace {

namespace ip = ::ifgen::korvane::hardware::input::processor;
namespace ic = ::ifgen::korvane::hardware::input::common;
using ndk::ScopedKStatus;
using ndk::SharedRefBase;
using ndk::SpKIBinder;
using ndk_testing::FromWords;
using ndk_testing::Transact;
using ndk_testing::Words;

// Properties that would switch every gated hook off, set before any class
// exists: the library must attach both hooks anyway (it reads no property).
const bool kReleaseLevelMinusOne = [] {
  korvane_test_set_property("ro.build.version.codename", "REL");
  korvane_test_set_property("ro.build.version.sdk", "-1");
  return true;
}();

int32_t Bits(float f) {
  int32_t w;
  memcpy(&w, &f, sizeof w);
  return w;
}

ip::InputDeviceIdentifier Device() {
  ip::InputDeviceIdentifier d;
  d.name = "touchscreen";
  d.location = "usb-1/input0";
  d.uniqueId = "";
  d.bus = 3;
  d.vendor = 0x1234;
  d.product = 0x5678;
  d.productVersion = -9;
  return d;
}

TEST(InputProcessorTypes, DefaultScanTimingFrame) {
  ndk::ScopedKParcel p(KParcel_create());
  ASSERT_EQ(ip::ScanTiming().writeToParcel(p.get()), STATUS_OK);
  EXPECT_EQ(Words(p.get()), (std::vector<int32_t>{20, Bits(-1.0f), -1, -1, 0}));
}

TEST(InputProcessorTypes, RoundTrips) {
  ndk::ScopedKParcel p(KParcel_create());
  ip::ScanTiming timing;
  timing.scanPeriodMs = 8.5f;
  timing.lastScanTimeNanos = 0x0102030405060708;
  timing.flags = 3;
  ASSERT_EQ(Device().writeToParcel(p.get()), STATUS_OK);
  ASSERT_EQ(timing.writeToParcel(p.get()), STATUS_OK);
  KParcel_setDataPosition(p.get(), 0);
  ip::InputDeviceIdentifier device;
  ip::ScanTiming back;
  ASSERT_EQ(device.readFromParcel(p.get()), STATUS_OK);
  ASSERT_EQ(back.readFromParcel(p.get()), STATUS_OK);
  EXPECT_EQ(device, Device());
  EXPECT_EQ(back, timing);
}

// Frames shorter or longer than the reader's fields, and broken ones.
TEST(InputProcessorTypes, FramesOfOtherSizes) {
  {  // Size 8 covers the first field only; the rest keep their defaults.
    ndk::ScopedKParcel p = FromWords({8, Bits(2.0f), 77, 77, 77});
    ip::ScanTiming t;
    ASSERT_EQ(t.readFromParcel(p.get()), STATUS_OK);
    EXPECT_EQ(t.scanPeriodMs, 2.0f);
    EXPECT_EQ(t.lastScanTimeNanos, -1);
    EXPECT_EQ(t.flags, 0);
    EXPECT_EQ(KParcel_getDataPosition(p.get()), 8);
  }
  {  // Size 4: three empty strings and four zeros.
    ndk::ScopedKParcel p = FromWords({4, 5, 5});
    ip::InputDeviceIdentifier d;
    ASSERT_EQ(d.readFromParcel(p.get()), STATUS_OK);
    EXPECT_EQ(d, ip::InputDeviceIdentifier());
    EXPECT_EQ(KParcel_getDataPosition(p.get()), 4);
  }
  {  // A longer frame from a newer writer is skipped to its end.
    ndk::ScopedKParcel p = FromWords({28, Bits(1.0f), 2, 0, 3, 99, 99, 42});
    ip::ScanTiming t;
    ASSERT_EQ(t.readFromParcel(p.get()), STATUS_OK);
    EXPECT_EQ(t.flags, 3);
    int32_t next = 0;
    ASSERT_EQ(KParcel_readInt32(p.get(), &next), STATUS_OK);
    EXPECT_EQ(next, 42);
  }
  for (int32_t size : {3, 0, -4}) {
    ndk::ScopedKParcel p = FromWords({size, 1, 1, 1});
    ip::ScanTiming t;
    EXPECT_EQ(t.readFromParcel(p.get()), STATUS_BAD_VALUE) << size;
  }
  {  // A null string where a name must be.
    ndk::ScopedKParcel p = FromWords({32, -1, 0, 0, 0, 0, 0, 0});
    ip::InputDeviceIdentifier d;
    EXPECT_NE(d.readFromParcel(p.get()), STATUS_OK);
  }
}

class Processor : public ip::BnInputProcessor {
 public:
  ScopedKStatus classify(const ic::MotionEvent& event, ic::Classification* ret) override {
    lastDevice = event.deviceId;
    pointers = event.pointers.size();
    *ret = static_cast<ic::Classification>(event.action);  // any byte goes back
    return ScopedKStatus::ok();
  }
  ScopedKStatus reset() override {
    ++resets;
    return ScopedKStatus::ok();
  }
  ScopedKStatus resetDevice(int32_t deviceId) override {
    if (deviceId < 0) return ScopedKStatus::fromServiceSpecificErrorWithMessage(4, "no device");
    lastReset = deviceId;
    return ScopedKStatus::ok();
  }
  // In process these work; across processes they are never reached.
  ScopedKStatus registerListener(const std::shared_ptr<ip::IInputProcessorListener>&) override {
    ++unavailableCalls;
    return ScopedKStatus::ok();
  }
  ScopedKStatus unregisterListener(const std::shared_ptr<ip::IInputProcessorListener>&) override {
    ++unavailableCalls;
    return ScopedKStatus::ok();
  }
  ScopedKStatus setScanOffset(const ip::InputDeviceIdentifier&, int64_t) override {
    ++unavailableCalls;
    return ScopedKStatus::ok();
  }
  int32_t lastDevice = 0, lastReset = 0;
  size_t pointers = 0;
  int resets = 0, unavailableCalls = 0;
};

class Listener : public ip::BnInputProcessorListener {
 public:
  ScopedKStatus onScanTimingChanged(const ip::InputDeviceIdentifier& device,
                                    const ip::ScanTiming& timing) override {
    std::lock_guard<std::mutex> guard(mutex);
    this->device = device;
    this->timing = timing;
    ++calls;
    cv.notify_all();
    return ScopedKStatus::fromExceptionCode(EX_ILLEGAL_STATE);  // stays with the service
  }
  std::mutex mutex;
  std::condition_variable cv;
  ip::InputDeviceIdentifier device;
  ip::ScanTiming timing;
  int calls = 0;
};

using InputProcessorCalls = ndk_testing::LoopbackTest;

TEST_F(InputProcessorCalls, ProcessorMethods) {
  auto impl = Serve<Processor>();
  auto proxy = ip::IInputProcessor::fromBinder(Remote(impl));
  ASSERT_NE(proxy, nullptr);
  ASSERT_TRUE(proxy->isRemote());

  ic::MotionEvent event;
  event.deviceId = 12;
  event.pointers.resize(2);
  for (int8_t action : {int8_t{2}, int8_t{-1}}) {  // -1 is the byte 0xFF
    event.action = action;
    ic::Classification c = ic::Classification::NONE;
    ASSERT_TRUE(proxy->classify(event, &c).isOk());
    EXPECT_EQ(static_cast<int8_t>(c), action);
  }
  EXPECT_EQ(impl->lastDevice, 12);
  EXPECT_EQ(impl->pointers, 2u);

  ASSERT_TRUE(proxy->reset().isOk());
  EXPECT_EQ(impl->resets, 1);
  ASSERT_TRUE(proxy->resetDevice(31).isOk());
  EXPECT_EQ(impl->lastReset, 31);
  ScopedKStatus failed = proxy->resetDevice(-1);
  EXPECT_EQ(failed.getExceptionCode(), EX_SERVICE_SPECIFIC);
  EXPECT_EQ(failed.getServiceSpecificError(), 4);

  int32_t version = 0;
  std::string hash;
  ASSERT_TRUE(proxy->getInterfaceVersion(&version).isOk());
  ASSERT_TRUE(proxy->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(version, 1);
  EXPECT_EQ(hash, "8caabf520f562590b693af83b1d2a0c409fb0236");
}

// The three unavailable methods are refused by the proxy without a
// transaction, and their codes have no case in the dispatcher, although
// the implementation has them.
TEST_F(InputProcessorCalls, UnavailableMethods) {
  auto impl = Serve<Processor>();
  auto proxy = ip::IInputProcessor::fromBinder(Remote(impl));
  auto listener = Serve<Listener>();
  EXPECT_EQ(proxy->registerListener(listener).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(proxy->unregisterListener(listener).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(proxy->setScanOffset(Device(), 5).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  ndk::ScopedKParcel reply;
  for (uint32_t code : {0u, 4u, 5u, 6u, 7u}) {
    EXPECT_EQ(Transact(Remote(impl), code, {0, 0, 0}, &reply), STATUS_UNKNOWN_TRANSACTION) << code;
  }
  EXPECT_EQ(impl->unavailableCalls, 0);
  // In process the stub itself answers them.
  auto local = ip::IInputProcessor::fromBinder(impl->asBinder());
  EXPECT_EQ(local.get(), impl.get());
  EXPECT_TRUE(local->setScanOffset(Device(), 5).isOk());
  EXPECT_EQ(impl->unavailableCalls, 1);
}

TEST_F(InputProcessorCalls, ListenerIsToldOneWay) {
  auto impl = Serve<Listener>();
  auto proxy = ip::IInputProcessorListener::fromBinder(Remote(impl));
  ASSERT_NE(proxy, nullptr);
  ip::ScanTiming timing;
  timing.flags = 9;
  EXPECT_TRUE(proxy->onScanTimingChanged(Device(), timing).isOk());
  std::unique_lock<std::mutex> lock(impl->mutex);
  impl->cv.wait(lock, [&] { return impl->calls == 1; });
  EXPECT_EQ(impl->device, Device());
  EXPECT_EQ(impl->timing, timing);
}

// Requests made by hand: meta codes, markers of 0 and what the stubs carry.
TEST_F(InputProcessorCalls, DispatchersByHand) {
  auto processor = Serve<Processor>();
  auto listener = Serve<Listener>();
  for (const auto& stub : std::vector<std::shared_ptr<ndk::ICInterface>>{processor, listener}) {
    SpKIBinder remote = Remote(stub);
    EXPECT_TRUE(KBinderTest_isVintfStable(stub->asBinder().get()));
    ndk::ScopedKParcel reply;
    ASSERT_EQ(Transact(remote, 0xFFFFFF, {}, &reply), STATUS_OK);
    EXPECT_EQ(Words(reply.get()), (std::vector<int32_t>{0, 1}));
    ASSERT_EQ(Transact(remote, 0xFFFFFE, {}, &reply), STATUS_OK);
    KParcel_setDataPosition(reply.get(), 4);
    std::string hash;
    ASSERT_EQ(ndk::readData(reply.get(), &hash), STATUS_OK);
    EXPECT_EQ(hash, "8caabf520f562590b693af83b1d2a0c409fb0236");
  }
  ndk::ScopedKParcel reply;
  EXPECT_EQ(Transact(Remote(processor), 1, {0}, &reply), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(Transact(Remote(listener), 1, {0}, &reply), STATUS_UNEXPECTED_NULL);
  // A present identifier (size 4) followed by a missing timing.
  EXPECT_EQ(Transact(Remote(listener), 1, {1, 4, 0}, &reply), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(processor->lastDevice, 0);
  EXPECT_EQ(listener->calls, 0);
}

// Both hooks are attached whatever the platform level says.
TEST_F(InputProcessorCalls, ClassesCarryBothHooks) {
  ASSERT_TRUE(kReleaseLevelMinusOne);
  auto processor = Serve<Processor>();
  auto listener = Serve<Listener>();
  const KIBinder_Class* pc = KIBinder_getClass(processor->asBinder().get());
  const KIBinder_Class* lc = KIBinder_getClass(listener->asBinder().get());
  const char* names[] = {"classify", "reset", "resetDevice", "registerListener", "unregisterListener",
                         "setScanOffset"};
  for (uint32_t code = 1; code <= 6; ++code) {
    EXPECT_STREQ(KBinderTest_getFunctionName(pc, code), names[code - 1]);
  }
  EXPECT_STREQ(KBinderTest_getFunctionName(lc, 1), "onScanTimingChanged");
  EXPECT_EQ(KBinderTest_shellCommand(processor->asBinder().get(), -1, -1, -1, nullptr, 0), STATUS_OK);
  EXPECT_EQ(KBinderTest_shellCommand(listener->asBinder().get(), -1, -1, -1, nullptr, 0), STATUS_OK);
}

// A peer's binder whose class is another class object with the same
// descriptor still gets a proxy; a binder of another interface does not.
TEST_F(InputProcessorCalls, DescriptorFallback) {
  static KIBinder_Class* const twin = KIBinder_Class_define(
      ip::IInputProcessor::descriptor, [](void* a) { return a; }, [](void*) {},
      [](KIBinder*, transaction_code_t, const KParcel*, KParcel* out) -> binder_status_t {
        ScopedKStatus ok;
        return ndk::writeReply(out, ok);
      });
  SpKIBinder other(KIBinder_new(twin, nullptr));
  auto proxy = ip::IInputProcessor::fromBinder(other);
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(proxy->reset().isOk());
  auto listener = Serve<Listener>();
  EXPECT_EQ(ip::IInputProcessor::fromBinder(listener->asBinder()), nullptr);
  EXPECT_EQ(ip::IInputProcessor::fromBinder(SpKIBinder(KBinderTest_viewFrom(listener->asBinder().get(), 0))),
            nullptr);
  EXPECT_EQ(ip::IInputProcessor::fromBinder(SpKIBinder()), nullptr);
}

TEST(InputProcessorDefaults, AnswerUnknownTransaction) {
  auto processor = SharedRefBase::make<ip::IInputProcessorDefault>();
  ic::Classification c{};
  EXPECT_EQ(processor->classify({}, &c).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(processor->reset().getStatus(), STATUS_UNKNOWN_TRANSACTION);
  auto listener = SharedRefBase::make<ip::IInputProcessorListenerDefault>();
  EXPECT_EQ(listener->onScanTimingChanged({}, {}).getStatus(), STATUS_UNKNOWN_TRANSACTION);
}

}  // namespace
