// The vibrator bindings end to end: a fake manager with two vibrators in a
// loopback process of its own, found by name through the service manager.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ifgen/korvane/hardware/vibrator.h>
#include <korvane/binder_test.h>

#include "fake_vibrator.h"

namespace vib = ifgen::korvane::hardware::vibrator;
namespace audio = ifgen::korvane::media::audio::common;
using binder_safe::OwnedParcel;
using binder_safe::Parcel;
using binder_safe::SpIBinder;
using binder_safe::Status;

namespace {

using namespace vibrator_fakes;  // NOLINT: the fakes are this test's vocabulary

// The manager served by a loopback process of its own and registered by
// name, seen from this one.
class VibratorTest : public ::testing::Test {
 protected:
  // Checks the vibrator bindings from both ends: values through proxies, one-way callbacks,
  // refused calls, malformed data and the parcel layout of the types. SetUp registers a
  // FakeManager while the service's process is entered, then goes back and binds the name it
  // finds, so manager_ is a proxy and fake_ is the object behind it. Fixture tests call through
  // manager_ and compare journal_ or fake_->calls with what they sent. The VibratorTypes and
  // VibratorProxy tests need no service and work on parcels and class data directly.
  void SetUp() override {
    KServiceManagerTest_reset();
    service_ = KBinderTest_newProcess();
    const KBinderProcess me = KBinderTest_enterProcess(service_);
    fake_ = std::make_shared<FakeManager>(&journal_);
    std::shared_ptr<vib::IVibratorManager> local = vib::BnVibratorManager::make(fake_);
    ASSERT_EQ(KServiceManager_addService(local->as_binder().get(), kServiceName), STATUS_OK);
    // Must come before the lookup: the process entered at that moment decides whether the name
    // yields the local object or a proxy.
    KBinderTest_enterProcess(me);
    SpIBinder binder = SpIBinder::adopt(KServiceManager_checkService(kServiceName));
    ASSERT_TRUE(binder);
    auto bound = vib::IVibratorManager::try_from(binder);
    ASSERT_TRUE(bound.ok());
    manager_ = *bound;
  }
  // Drops the registration, so no service of this test is left for the next one to find.
  void TearDown() override { KServiceManagerTest_reset(); }

  std::shared_ptr<vib::IVibrator> vibrator(int32_t id) {
    std::shared_ptr<vib::IVibrator> v;
    // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(manager_->getVibrator(id, &v).is_ok());
    return v;
  }

  // Declared before fake_ and therefore destroyed after it, since the fakes keep a raw pointer to
  // the journal.
  Journal journal_;
  KBinderProcess service_ = 0;
  std::shared_ptr<FakeManager> fake_;
  std::shared_ptr<vib::IVibratorManager> manager_;
};

// The fake manager behind a class of its own (same descriptor) whose hook
// counts every transaction that reaches the service before the manager's
// dispatcher serves it: calls that must not leave the client are seen not to.
struct CountingServer {
  // The pointer given to KIBinder_new comes back here as user data, by way of on_create. The count
  // rises even for a code the dispatcher then refuses, and the refusal is returned to the caller
  // as it is.
  static binder_status_t on_transact(KIBinder* binder, transaction_code_t code, const KParcel* in,
                                     KParcel* out) {
    auto* self = static_cast<CountingServer*>(KIBinder_getUserData(binder));
    self->transactions++;
    Parcel request(in);
    Parcel reply(out);
    return vib::BnVibratorManager::on_transact(self->impl.get(), code, request, reply);
  }
  // The args pointer is the CountingServer a test made with new. It becomes the binder's user data
  // unchanged, and on_destroy deletes it, so the binder object is its owner.
  static void* on_create(void* args) { return args; }
  static void on_destroy(void* user_data) { delete static_cast<CountingServer*>(user_data); }

  std::shared_ptr<vib::IVibratorManager> impl;
  std::atomic<int> transactions{0};
};

}  // namespace

TEST_F(VibratorTest, ManagerMethodsCarryTheirValues) {
  int32_t caps = 0;
  ASSERT_TRUE(manager_->getCapabilities(&caps).is_ok());
  EXPECT_EQ(caps, 0x7f);
  std::vector<int32_t> ids;
  ASSERT_TRUE(manager_->getVibratorIds(&ids).is_ok());
  EXPECT_EQ(ids, std::vector<int32_t>({3, 7}));
  std::shared_ptr<vib::IVibrator> missing;
  // The fake has no vibrator 5. Both the service-specific code and its message have to cross to
  // this process, and the output stays null.
  Status status = manager_->getVibrator(5, &missing);
  EXPECT_EQ(status.service_specific_error(), 2);
  EXPECT_EQ(status.message(), "no such vibrator");
  EXPECT_EQ(missing, nullptr);
  // The ids are sent out of numeric order, so the journal line "prepareSynced 7 3" also shows that
  // their order is kept.
  ASSERT_TRUE(manager_->prepareSynced({7, 3}).is_ok());
  ASSERT_TRUE(manager_->triggerSynced(nullptr).is_ok());
  ASSERT_TRUE(manager_->cancelSynced().is_ok());

  vib::VibrationSessionConfig config;
  config.extension.set_extension(
      std::make_shared<const vib::BrakingPwle>(vib::BrakingPwle{1, 2}));
  std::shared_ptr<vib::IVibrationSession> session;
  ASSERT_TRUE(manager_->startSession({3}, config, nullptr, &session).is_ok());
  ASSERT_NE(session, nullptr);
  // The session is itself an object served by the other process. Error 5 from abort can only have
  // come from FakeSession, so these calls do reach it.
  EXPECT_TRUE(session->close().is_ok());
  EXPECT_EQ(session->abort().service_specific_error(), 5);
  ASSERT_TRUE(manager_->clearSessions().is_ok());

  vib::HapticGeneratorConfig generator;
  generator.audioConfig.value1 = 48000;
  generator.audioConfig.format.value3 = "pcm";
  vib::HapticGeneratorSession queues;
  ASSERT_TRUE(manager_->startHapticGeneratorSession({3, 7}, generator, nullptr, &queues).is_ok());
  ASSERT_EQ(queues.queues.size(), 1u);
  EXPECT_EQ(queues.queues[0].value1, 11);
  EXPECT_EQ(queues.queues[0].queue2.quantum, 36);
  ASSERT_EQ(queues.queues[0].queue2.handle.fds.size(), 1u);
  // fcntl with F_GETFD gives -1 for a number that is not an open descriptor, so 0 or more shows
  // that a usable one arrived with the reply.
  EXPECT_GE(fcntl(queues.queues[0].queue2.handle.fds[0].get(), F_GETFD), 0);

  // A typed extension arrives as raw bytes: the descriptor string (length,
  // 37 characters and a NUL, padded: 44 bytes), then the 12-byte body.
  EXPECT_EQ(journal_.take(), std::vector<std::string>({
                                 "prepareSynced 7 3",
                                 "triggerSynced null",
                                 "cancelSynced",
                                 "startSession 1 holder 56 null",
                                 "clearSessions",
                                 "startHapticGeneratorSession 2 48000 pcm null",
                             }));
}

TEST_F(VibratorTest, AllVibratorMethodsCarryTheirValues) {
  std::shared_ptr<vib::IVibrator> v = vibrator(7);
  ASSERT_NE(v, nullptr);
  // callback_impl is kept aside so its counter can be read later; cb is the binder object around
  // it that gets sent.
  auto callback_impl = std::make_shared<FakeCallback>();
  auto cb = vib::BnVibratorCallback::make(callback_impl);
  int32_t i = 0;
  float f = 0;
  std::vector<int32_t> ints;
  std::vector<float> floats;
  std::vector<vib::Effect> effects;
  std::vector<vib::CompositePrimitive> primitives;
  std::vector<vib::FrequencyAccelerationMapEntry> map;

  ASSERT_TRUE(v->getCapabilities(&i).is_ok());
  EXPECT_EQ(i, 1007);
  ASSERT_TRUE(v->off().is_ok());
  ASSERT_TRUE(v->on(1234, cb).is_ok());
  // The negative strength shows that the sign survives.
  ASSERT_TRUE(v->perform(21, -2, nullptr, &i).is_ok());
  EXPECT_EQ(i, 340);
  ASSERT_TRUE(v->getSupportedEffects(&effects).is_ok());
  EXPECT_EQ(effects, std::vector<vib::Effect>({vib::Effect::TEXTURE_TICK, vib::Effect(77)}));
  ASSERT_TRUE(v->setAmplitude(0.5f).is_ok());
  ASSERT_TRUE(v->setExternalControl(true).is_ok());
  // Vibrator 7 derives its answers from its id: 8 + 7 = 15 here and 9 + 7 = 16 for the next call.
  ASSERT_TRUE(v->getCompositionDelayMax(&i).is_ok());
  EXPECT_EQ(i, 15);
  ASSERT_TRUE(v->getCompositionSizeMax(&i).is_ok());
  EXPECT_EQ(i, 16);
  ASSERT_TRUE(v->getSupportedPrimitives(&primitives).is_ok());
  EXPECT_EQ(primitives, std::vector<vib::CompositePrimitive>(
                            {vib::CompositePrimitive::LOW_TICK, vib::CompositePrimitive(99)}));
  ASSERT_TRUE(v->getPrimitiveDuration(vib::CompositePrimitive::SPIN, &i).is_ok());
  EXPECT_EQ(i, 30);
  ASSERT_TRUE(v->compose({{10, 1, 0.5f}, {20, 8, 1.0f}}, nullptr).is_ok());
  // An empty array is a legal argument and reaches the fake, unlike the null array that
  // NullWhereNonNullIsDeclaredIsRefused sends.
  ASSERT_TRUE(v->compose({}, cb).is_ok());
  // effects still holds two values from the earlier call, so finding POP alone shows that a read
  // replaces the old contents and does not append.
  ASSERT_TRUE(v->getSupportedAlwaysOnEffects(&effects).is_ok());
  EXPECT_EQ(effects, std::vector<vib::Effect>({vib::Effect::POP}));
  ASSERT_TRUE(v->alwaysOnEnable(4, 2, 1).is_ok());
  ASSERT_TRUE(v->alwaysOnDisable(4).is_ok());
  ASSERT_TRUE(v->getResonantFrequency(&f).is_ok());
  // 150.5 + 7 is exact in a float, so comparing for equality is sound.
  EXPECT_EQ(f, 157.5f);
  ASSERT_TRUE(v->getQFactor(&f).is_ok());
  EXPECT_EQ(f, 16.25f);
  ASSERT_TRUE(v->getFrequencyResolution(&f).is_ok());
  EXPECT_EQ(f, 0.125f);
  ASSERT_TRUE(v->getFrequencyMinimum(&f).is_ok());
  EXPECT_EQ(f, 40.75f);
  ASSERT_TRUE(v->getBandwidthAmplitudeMap(&floats).is_ok());
  EXPECT_EQ(floats, std::vector<float>({0.5f, -0.25f, 1e-3f}));
  ASSERT_TRUE(v->getPwlePrimitiveDurationMax(&i).is_ok());
  EXPECT_EQ(i, 21);
  ASSERT_TRUE(v->getPwleCompositionSizeMax(&i).is_ok());
  EXPECT_EQ(i, 22);
  ASSERT_TRUE(v->getSupportedBraking(&ints).is_ok());
  EXPECT_EQ(ints, std::vector<int32_t>({0, 1, 23}));
  ASSERT_TRUE(v->composePwle({vib::PrimitivePwle::make_active({0.1f, 0.2f, 0.3f, 0.4f, 55}),
                              vib::PrimitivePwle::make_braking({1, 66})},
                             nullptr)
                  .is_ok());
  vib::VendorEffect vendor;
  // The key has to be the one FakeVibrator::performVendorEffect looks up; with another key the
  // journal would show 0 in place of 42.
  KPersistableBundle_putInt(vendor.bundle.get(), "level", 42);
  vendor.value2 = -7;
  vendor.value3 = 2.5f;
  vendor.value4 = -1.0f;
  ASSERT_TRUE(v->performVendorEffect(vendor, nullptr).is_ok());
  ASSERT_TRUE(v->getFrequencyToOutputAccelerationMap(&map).is_ok());
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[1], (vib::FrequencyAccelerationMapEntry{200.0f, 0.75f}));
  ASSERT_TRUE(v->getPwleV2PrimitiveDurationMaxMillis(&i).is_ok());
  EXPECT_EQ(i, 27);
  ASSERT_TRUE(v->getPwleV2CompositionSizeMax(&i).is_ok());
  EXPECT_EQ(i, 28);
  ASSERT_TRUE(v->getPwleV2PrimitiveDurationMinMillis(&i).is_ok());
  EXPECT_EQ(i, 29);
  vib::CompositePwleV2 pwle;
  pwle.primitives = {{0.5f, 120.0f, 31}, {0.25f, 80.0f, 32}};
  ASSERT_TRUE(v->composePwleV2(pwle, cb).is_ok());

  // The plain getters leave no entry, so the list holds just the commands, in the order they were
  // sent and each marked with vibrator 7.
  EXPECT_EQ(journal_.take(), std::vector<std::string>({
                                 "7: off",
                                 "7: on 1234 cb",
                                 "7: perform 21 -2 null",
                                 "7: setAmplitude 0.500000",
                                 "7: setExternalControl true",
                                 "7: compose 10/1/0.500000 20/8/1.000000 null",
                                 "7: compose cb",
                                 "7: alwaysOnEnable 4 2 1",
                                 "7: alwaysOnDisable 4",
                                 "7: composePwle active 55 braking 66 null",
                                 "7: performVendorEffect 42 -7 2.500000 -1.000000 null",
                                 "7: composePwleV2 31 32 cb",
                             }));
  // The one-way completion from `on` reached our callback.
  for (int n = 0; n < 2000 && callback_impl->completions.load() == 0; ++n) usleep(1000);
  // cb was sent with three calls, but the fake invokes it for on() alone, so the total is 1. A
  // one-way call does not wait for the receiver, hence the loop above, which sleeps 1 ms at a time
  // and gives up after 2000 rounds.
  EXPECT_EQ(callback_impl->completions.load(), 1);

  // The other vibrator answers for itself.
  int32_t caps = 0;
  // 1000 + 3, where vibrator 7 answered 1007.
  ASSERT_TRUE(vibrator(3)->getCapabilities(&caps).is_ok());
  EXPECT_EQ(caps, 1003);

  int32_t version = 0;
  std::string hash;
  ASSERT_TRUE(v->getInterfaceVersion(&version).is_ok());
  ASSERT_TRUE(v->getInterfaceHash(&hash).is_ok());
  EXPECT_EQ(version, 4);
  // The hash reported by a vibrator is compared with the manager's constant, so both interfaces
  // must carry the same one.
  EXPECT_EQ(hash, vib::IVibratorManager::HASH);
}

// Three manager methods are answered with UNKNOWN_TRANSACTION by the proxy itself. This is shown
// twice: with the transaction count of a CountingServer, then with the call count of the fake
// behind the fixture's manager. Code 11 is also sent by hand, to show that the service refuses it
// too.
TEST_F(VibratorTest, UnavailableMethodsNeverLeaveTheProcess) {
  // Served through a counting class so that a transaction the dispatcher
  // refuses still shows.
  static KIBinder_Class* const counting_class =
      KIBinder_Class_define(vib::IVibratorManager::descriptor, &CountingServer::on_create,
                            &CountingServer::on_destroy, &CountingServer::on_transact);
  // From KIBinder_new on, the binder object owns this and deletes it through on_destroy; the bare
  // pointer is kept for reading the count and is good while that binder lives. The fake is the
  // fixture's own, so calls by this route raise fake_->calls as well.
  auto* server = new CountingServer{fake_, {}};
  const KBinderProcess me = KBinderTest_enterProcess(service_);
  SpIBinder served = SpIBinder::adopt(KIBinder_new(counting_class, server));
  ASSERT_EQ(KServiceManager_addService(served.get(), "vibrator/counting"), STATUS_OK);
  KBinderTest_enterProcess(me);
  auto counted = vib::IVibratorManager::try_from(
      SpIBinder::adopt(KServiceManager_checkService("vibrator/counting")));
  ASSERT_TRUE(counted.ok());
  int32_t caps = 0;
  // An ordinary call first shows that the counter works. The check below asks for at least 1,
  // which leaves room for transactions made while binding.
  ASSERT_TRUE((*counted)->getCapabilities(&caps).is_ok());
  const int sent = server->transactions.load();
  ASSERT_GE(sent, 1);
  vib::HapticOutputStreamSpec counted_spec;
  vib::HapticOutputStreamSession counted_session;
  EXPECT_EQ((*counted)->setVibrationMetadata().transaction_error(),
            binder_safe::UNKNOWN_TRANSACTION);
  EXPECT_EQ((*counted)->openHapticOutputStream({}, nullptr, &counted_session).transaction_error(),
            binder_safe::UNKNOWN_TRANSACTION);
  EXPECT_EQ((*counted)->getHapticOutputStreamSpec(&counted_spec).transaction_error(),
            binder_safe::UNKNOWN_TRANSACTION);
  // Unchanged, so the three refusals above were made on the client side.
  EXPECT_EQ(server->transactions.load(), sent);
  // The same code sent by hand does reach the service, which refuses it.
  SpIBinder counted_binder = (*counted)->as_binder();
  auto by_hand = binder_safe::transact(counted_binder, 11,
                                      binder_safe::prepare_transaction(counted_binder),
                                      binder_safe::kTwoWay);
  EXPECT_EQ(by_hand.error(), binder_safe::UNKNOWN_TRANSACTION);
  // Exactly one more, which also proves that the counter would have seen the three calls had they
  // been sent.
  EXPECT_EQ(server->transactions.load(), sent + 1);

  // Read only now, because the getCapabilities call through the counting server has already raised
  // the counter of this same fake.
  const int before = fake_->calls.load();
  EXPECT_EQ(manager_->setVibrationMetadata().transaction_error(), binder_safe::UNKNOWN_TRANSACTION);
  vib::HapticOutputStreamSession session;
  EXPECT_EQ(manager_->openHapticOutputStream({}, nullptr, &session).transaction_error(),
            binder_safe::UNKNOWN_TRANSACTION);
  vib::HapticOutputStreamSpec spec;
  EXPECT_EQ(manager_->getHapticOutputStreamSpec(&spec).transaction_error(),
            binder_safe::UNKNOWN_TRANSACTION);
  EXPECT_EQ(fake_->calls.load(), before);

  // A raw code 11 reaches the dispatcher and finds no case.
  OwnedParcel request = OwnedParcel::create();
  OwnedParcel reply = OwnedParcel::create();
  Parcel in = request.parcel();
  Parcel out = reply.parcel();
  // Calls the dispatcher directly, with no binder in between. For an unknown code it returns an
  // error and writes nothing to the reply, not even a status header.
  EXPECT_EQ(vib::BnVibratorManager::on_transact(fake_.get(), 11, in, out),
            binder_safe::UNKNOWN_TRANSACTION);
  EXPECT_EQ(out.data_size(), 0);
  SpIBinder binder = manager_->as_binder();
  auto raw = binder_safe::transact(binder, 11, binder_safe::prepare_transaction(binder),
                                   binder_safe::kTwoWay);
  EXPECT_EQ(raw.error(), binder_safe::UNKNOWN_TRANSACTION);
  EXPECT_EQ(fake_->calls.load(), before);
}

// The counterpart of the test above. With the service in the caller's own process there is no
// proxy to refuse the call, so the same three methods reach FakeManager and succeed.
TEST(VibratorLocal, StreamMethodsReachAManagerOfThisProcess) {
  KServiceManagerTest_reset();
  Journal journal;
  auto fake = std::make_shared<FakeManager>(&journal);
  auto local = vib::BnVibratorManager::make(fake);
  ASSERT_EQ(KServiceManager_addService(local->as_binder().get(), kServiceName), STATUS_OK);
  SpIBinder binder = SpIBinder::adopt(KServiceManager_checkService(kServiceName));
  auto manager = vib::IVibratorManager::try_from(binder);
  ASSERT_TRUE(manager.ok());
  vib::HapticOutputStreamSpec spec;
  ASSERT_TRUE((*manager)->getHapticOutputStreamSpec(&spec).is_ok());
  EXPECT_EQ(spec.packetDataDurationMillis, 20);
  vib::HapticOutputStreamSession session;
  auto stream_cb = vib::BnHapticOutputStreamCallback::make(std::make_shared<StreamCallback>());
  // The 5 is the vibratorId that appears in the journal line below.
  ASSERT_TRUE((*manager)->openHapticOutputStream({5, 1, true}, stream_cb, &session).is_ok());
  EXPECT_EQ(session.commandQueue.quantum, 36);
  EXPECT_TRUE((*manager)->setVibrationMetadata().is_ok());
  // The other two methods write no entry, so the stream call is alone in the journal.
  EXPECT_EQ(journal.take(), std::vector<std::string>({"openHapticOutputStream 5 cb"}));
  KServiceManagerTest_reset();
}

// Both callback fakes return an error from their methods, yet the sender must see OK. The stream
// callback is called by raw code from the service's process, the vibrator callback through its
// proxy.
TEST_F(VibratorTest, OnewayCallbacksAnswerOkWhateverTheImplementationSays) {
  // The stream callback, served here, called from the service's process.
  auto impl = std::make_shared<StreamCallback>();
  auto local = vib::BnHapticOutputStreamCallback::make(impl);
  const KBinderProcess me = KBinderTest_enterProcess(service_);
  SpIBinder remote = SpIBinder::adopt(KBinderTest_viewFrom(local->as_binder().get(), service_));
  // The service side has no proxy type for this interface; it only needs the
  // class to write the interface token.
  ASSERT_TRUE(KIBinder_associateClass(remote.get(), vib::IHapticOutputStreamCallback::get_class()));
  for (uint32_t code : {1u, 2u, 3u, 4u}) {
    auto request = binder_safe::prepare_transaction(remote);
    ASSERT_TRUE(request.ok());
    Parcel p = request->parcel();
    binder_safe::write(p, int32_t{12345});  // ignored data after the token
    // Code 3 is sent two-way so that there is a reply to look at, and that reply must be empty.
    // The other codes go one-way, as the interface's own calls do.
    auto reply = binder_safe::transact(remote, code, std::move(request),
                                       code == 3 ? binder_safe::kTwoWay : binder_safe::kOneway);
    ASSERT_TRUE(reply.ok()) << code;
    if (code == 3) {
      EXPECT_EQ(reply->parcel().data_size(), 0);  // no status header
    }
  }
  // The interface has codes 1 to 4, so 5 is the first one past the end. It is sent two-way because
  // a one-way call could not bring the refusal back.
  auto five = binder_safe::transact(remote, 5, binder_safe::prepare_transaction(remote),
                                    binder_safe::kTwoWay);
  EXPECT_EQ(five.error(), binder_safe::UNKNOWN_TRANSACTION);
  KBinderTest_enterProcess(me);
  // One-way calls may still be on their way here. Code 3 had finished when its transact returned,
  // so calls[2] is left out of the wait. The loop gives up after 2000 sleeps of 1 ms.
  for (int n = 0; n < 2000 && (impl->calls[0] + impl->calls[1] + impl->calls[3]) < 3; ++n) {
    usleep(1000);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(impl->calls[i].load(), 1) << i;

  // The vibrator callback through its proxy: OK although the
  // implementation fails.
  auto cb_impl = std::make_shared<FakeCallback>();
  auto cb_local = vib::BnVibratorCallback::make(cb_impl);
  SpIBinder cb_remote =
      SpIBinder::adopt(KBinderTest_viewFrom(cb_local->as_binder().get(), service_));
  // cb_remote is the service process's view of the callback, so that process has to be entered
  // while the proxy is bound and used.
  KBinderTest_enterProcess(service_);
  auto cb_proxy = vib::IVibratorCallback::try_from(cb_remote);
  ASSERT_TRUE(cb_proxy.ok());
  // The implementation answers with service-specific error 9, which the one-way call does not
  // carry back.
  EXPECT_TRUE((*cb_proxy)->onComplete().is_ok());
  KBinderTest_enterProcess(me);
}

// Sends hand-built arguments with a null where the interface declares none. The transaction itself
// succeeds; the refusal travels in the status header of the reply, so reply.ok() is checked first
// and the exception code after it.
TEST_F(VibratorTest, NullWhereNonNullIsDeclaredIsRefused) {
  SpIBinder binder = vibrator(3)->as_binder();
  struct Case {
    uint32_t code;
    std::initializer_list<int32_t> args;
  } cases[] = {
      {vib::IVibrator::TRANSACTION_compose, {-1, 0}},              // null array
      {vib::IVibrator::TRANSACTION_performVendorEffect, {0, 0}},   // marker 0
      {vib::IVibrator::TRANSACTION_composePwleV2, {0, 0}},         // marker 0
      {vib::IVibrator::TRANSACTION_composePwle, {1, 0, 0}},        // element marker 0
  };
  for (const Case& c : cases) {
    auto request = binder_safe::prepare_transaction(binder);
    Parcel p = request->parcel();
    // The words follow the interface token. {1, 0, 0} for composePwle, for example, reads as an
    // array of one element whose marker 0 says it is null.
    for (int32_t w : c.args) binder_safe::write(p, w);
    auto reply = binder_safe::transact(binder, c.code, std::move(request), binder_safe::kTwoWay);
    ASSERT_TRUE(reply.ok()) << c.code;
    Status status;
    ASSERT_EQ(binder_safe::read_status_header(reply->parcel(), &status), binder_safe::OK);
    EXPECT_EQ(status.exception_code(), EX_NULL_POINTER) << c.code;
  }
  // No entry at all, so the arguments were refused before any method of the fake was called.
  EXPECT_TRUE(journal_.take().empty());
}

// Fixes the byte size of default-constructed values. Each one starts with a 4-byte size prefix:
// BrakingPwle is 4 plus two 4-byte fields, 12 in all, and ActivePwle is 4 plus five, 24 in all.
// CompositePwleV2 is 8 because its empty array still writes a 4-byte count. A change in these
// numbers is a change in what the other process has to read.
TEST(VibratorTypes, WorkedSizes) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so one table can hold
    // writers for different types.
    binder_safe::status_t (*write)(Parcel&);
    int32_t size;
  } cases[] = {
      {"BrakingPwle", [](Parcel& p) { return vib::BrakingPwle().write_to_parcel(p); }, 12},
      {"FrequencyAccelerationMapEntry",
       [](Parcel& p) { return vib::FrequencyAccelerationMapEntry().write_to_parcel(p); }, 12},
      {"CompositeEffect", [](Parcel& p) { return vib::CompositeEffect().write_to_parcel(p); }, 16},
      {"PwleV2Primitive", [](Parcel& p) { return vib::PwleV2Primitive().write_to_parcel(p); }, 16},
      {"ActivePwle", [](Parcel& p) { return vib::ActivePwle().write_to_parcel(p); }, 24},
      {"CompositePwleV2", [](Parcel& p) { return vib::CompositePwleV2().write_to_parcel(p); }, 8},
      {"HapticGeneratorSession",
       [](Parcel& p) { return vib::HapticGeneratorSession().write_to_parcel(p); }, 8},
      {"VibrationSessionConfig",
       [](Parcel& p) { return vib::VibrationSessionConfig().write_to_parcel(p); }, 16},
  };
  for (const Case& c : cases) {
    OwnedParcel owned = OwnedParcel::create();
    Parcel p = owned.parcel();
    ASSERT_EQ(c.write(p), binder_safe::OK) << c.name;
    EXPECT_EQ(p.data_size(), c.size) << c.name;
  }
}

// Writes six values back to back into one parcel and reads them in the same order. A type that
// reads too little or too much therefore also upsets the values after it.
TEST(VibratorTypes, EveryParcelableRoundTrips) {
  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  vib::HapticGeneratorConfig config;
  config.audioConfig.value1 = -4;
  config.audioConfig.channelLayout = audio::AudioChannelLayout::make_member5(0x3f);
  config.audioConfig.format = {-1, 2, "pcm_float"};
  vib::HapticGeneratorSession session;
  // Two elements with just the second filled in, so a default element and one with a grantor and a
  // descriptor travel in the same array.
  session.queues.resize(2);
  session.queues[1].queue4.grantors = {{0, 4, 64}};
  session.queues[1].queue4.handle.fds.emplace_back(
      korvane::base::unique_fd(open("/dev/null", O_RDONLY | O_CLOEXEC)));
  vib::VendorEffect vendor;
  KPersistableBundle_putString(vendor.bundle.get(), "k", "v");
  vendor.value2 = 127;
  const std::vector<vib::PrimitivePwle> pwles = {
      vib::PrimitivePwle::make_braking({3, 4}),
      vib::PrimitivePwle::make_active({1, 2, 3, 4, 5})};
  // The three brace levels are the struct, its primitives array and one element.
  const vib::CompositePwleV2 v2{{{1.0f, 2.0f, 3}}};
  ASSERT_EQ(binder_safe::write_all(p, config, session, vendor, pwles, v2,
                                   std::vector<vib::CompositeEffect>{{1, 2, 3.0f}}),
            binder_safe::OK);

  p.set_position(0);
  vib::HapticGeneratorConfig config_back;
  vib::HapticGeneratorSession session_back;
  vib::VendorEffect vendor_back;
  std::vector<vib::PrimitivePwle> pwles_back;
  vib::CompositePwleV2 v2_back;
  std::vector<vib::CompositeEffect> effects_back;
  ASSERT_EQ(binder_safe::read_all(p, config_back, session_back, vendor_back, pwles_back, v2_back,
                                  effects_back),
            binder_safe::OK);
  // The position ends at the size of the data, so no bytes were left over.
  EXPECT_EQ(p.position(), p.data_size());
  EXPECT_EQ(config_back.audioConfig, config.audioConfig);
  EXPECT_TRUE(config_back.extension.empty());
  ASSERT_EQ(session_back.queues.size(), 2u);
  EXPECT_EQ(session_back.queues[1].queue4.grantors, session.queues[1].queue4.grantors);
  ASSERT_EQ(session_back.queues[1].queue4.handle.fds.size(), 1u);
  // Both structs are alive and each owns its descriptor, so the number read back must be a
  // different one. With the same number, two owners would close one descriptor.
  EXPECT_NE(session_back.queues[1].queue4.handle.fds[0].get(),
            session.queues[1].queue4.handle.fds[0].get());
  EXPECT_EQ(vendor_back, vendor);
  EXPECT_EQ(pwles_back, pwles);
  EXPECT_EQ(v2_back, v2);
  EXPECT_EQ(effects_back, (std::vector<vib::CompositeEffect>{{1, 2, 3.0f}}));
}

// Each row gives raw words, a reader and the status expected from it. A union starts with its tag:
// {2, 0} fails at the tag itself, while {1, 0} names the braking alternative and then has marker 0
// where its value should follow. For AudioChannelLayout, 5 is accepted while 6 and -1 on either
// side of the range are refused.
TEST(VibratorTypes, MalformedValues) {
  struct Case {
    const char* what;
    std::initializer_list<int32_t> data;
    binder_safe::status_t (*read)(const Parcel&);
    binder_safe::status_t expected;
  } cases[] = {
      {"PrimitivePwle tag 2", {2, 0},
       [](const Parcel& p) { vib::PrimitivePwle v; return v.read_from_parcel(p); },
       binder_safe::BAD_VALUE},
      {"PrimitivePwle braking marker 0", {1, 0},
       [](const Parcel& p) { vib::PrimitivePwle v; return v.read_from_parcel(p); },
       binder_safe::UNEXPECTED_NULL},
      {"AudioChannelLayout tag 6", {6, 0},
       [](const Parcel& p) { audio::AudioChannelLayout v; return v.read_from_parcel(p); },
       binder_safe::BAD_VALUE},
      {"AudioChannelLayout tag -1", {-1, 0},
       [](const Parcel& p) { audio::AudioChannelLayout v; return v.read_from_parcel(p); },
       binder_safe::BAD_VALUE},
      {"AudioChannelLayout tag 5", {5, 9},
       [](const Parcel& p) { audio::AudioChannelLayout v; return v.read_from_parcel(p); },
       binder_safe::OK},
      {"VendorEffect bundle marker 2", {28, 2, 0, 0, 0, 0, 0},
       [](const Parcel& p) { vib::VendorEffect v; return v.read_from_parcel(p); },
       binder_safe::BAD_VALUE},
  };
  for (const Case& c : cases) {
    OwnedParcel owned = OwnedParcel::create();
    Parcel p = owned.parcel();
    // The VendorEffect row begins with 28, the byte size of its seven words with the prefix
    // included. The size is therefore consistent, and it is the marker 2 that is refused.
    for (int32_t w : c.data) binder_safe::write(p, w);
    p.set_position(0);
    EXPECT_EQ(c.read(p), c.expected) << c.what;
  }
}

// A reader must take the fields the size prefix covers, leave the others in the object as they
// were, and then move to the end the prefix gives. This is what lets it read data from a writer
// that knew fewer fields.
TEST(VibratorTypes, ShortQueuesKeepDefaultsAndSkipToTheEnd) {
  OwnedParcel owned = OwnedParcel::create();
  Parcel p = owned.parcel();
  // size prefix covering value1 and queue1 only (an older writer).
  vib::HapticGeneratorQueues full;
  full.value1 = 9;
  full.queue1.quantum = 4;
  binder_safe::StructuredWriter w;
  ASSERT_EQ(w.begin(p), binder_safe::OK);
  ASSERT_EQ(binder_safe::write_all(p, full.value1, full.queue1), binder_safe::OK);
  ASSERT_EQ(w.finish(p), binder_safe::OK);
  // Noted before anything else is written, as this is where the reader has to stop.
  const int32_t end = p.position();
  // Belongs to whatever follows the struct. A reader that ignored the prefix would take it as data
  // of a later field.
  binder_safe::write(p, int32_t{555});
  p.set_position(0);
  vib::HapticGeneratorQueues back;
  // Set beforehand to show that a field outside the prefix is left untouched and not reset by the
  // read.
  back.queue3.quantum = 77;
  ASSERT_EQ(back.read_from_parcel(p), binder_safe::OK);
  EXPECT_EQ(back.value1, 9);
  EXPECT_EQ(back.queue1.quantum, 4);
  EXPECT_EQ(back.queue3.quantum, 77);
  EXPECT_EQ(p.position(), end);
}

// A named value prints its name after r#, and a number without a name prints as plain decimal,
// sign included.
TEST(VibratorTypes, EnumText) {
  EXPECT_EQ(vib::to_string(vib::Effect::TEXTURE_TICK), "r#TEXTURE_TICK");
  EXPECT_EQ(vib::to_string(vib::Effect::RINGTONE_15), "r#RINGTONE_15");
  EXPECT_EQ(vib::to_string(static_cast<vib::Effect>(22)), "22");
  EXPECT_EQ(vib::to_string(vib::State::ERROR), "r#ERROR");
  EXPECT_EQ(vib::to_string(static_cast<vib::State>(4)), "4");
  EXPECT_EQ(vib::to_string(static_cast<vib::CompositePrimitive>(-1)), "-1");
}

// Looks up method names by transaction code in each interface's class. The codes start at 1, the
// first method of an interface.
TEST(VibratorTypes, ClassesNameTheirCodes) {
  struct Case {
    const KIBinder_Class* cls;
    uint32_t code;
    const char* name;
  } cases[] = {
      {vib::IVibratorManager::get_class(), 12, "getHapticOutputStreamSpec"},
      {vib::IVibratorManager::get_class(), 1, "getCapabilities"},
      {vib::IVibrationSession::get_class(), 2, "abort"},
      {vib::IVibratorCallback::get_class(), 1, "onComplete"},
      {vib::IHapticOutputStreamCallback::get_class(), 4, "onClose"},
      {vib::IVibrator::get_class(), 30, "composePwleV2"},
  };
  for (const Case& c : cases) {
    const char* name = KBinderTest_getFunctionName(c.cls, c.code);
    ASSERT_NE(name, nullptr) << c.name;
    EXPECT_STREQ(name, c.name);
    // A code far beyond the table must give null and not some other method's name.
    EXPECT_EQ(KBinderTest_getFunctionName(c.cls, 0xFFFFFF), nullptr);
  }
  EXPECT_STREQ(KIBinder_Class_getDescriptor(vib::IVibrator::get_class()),
               "korvane.hardware.vibrator.IVibrator");
  // Checks the length alone; the hash a served object reports is compared in
  // AllVibratorMethodsCarryTheirValues.
  EXPECT_EQ(std::string(vib::IVibrator::HASH).size(), 40u);
}

// Replies a proxy refuses: each built by hand after an OK status header and
// handed to the proxy's reading half.
TEST(VibratorProxy, MalformedRepliesAreRefused) {
  // Builds what a proxy would have received: an OK status header followed by the given words,
  // rewound to the start. It is wrapped in a Result because the reading half takes the outcome of
  // a transaction, which may itself be an error.
  auto reply = [](std::initializer_list<int32_t> after_header) {
    OwnedParcel owned = OwnedParcel::create();
    Parcel p = owned.parcel();
    binder_safe::write_status_header(p, Status::ok());
    for (int32_t w : after_header) binder_safe::write(p, w);
    p.set_position(0);
    return binder_safe::Result<OwnedParcel>(std::move(owned));
  };
  // Starts with a value in it, so that the check after the refused read can show the old contents
  // were kept.
  std::vector<int32_t> ids = {1};
  // A count of -1 stands for a null array, which this result may not be. An empty array would be
  // count 0.
  EXPECT_EQ(vib::BpVibratorManager::read_response_getVibratorIds(reply({-1}), &ids)
                .transaction_error(),
            binder_safe::UNEXPECTED_NULL);
  EXPECT_EQ(ids, std::vector<int32_t>({1}));
  std::shared_ptr<vib::IVibrationSession> session;
  // The word 0 where the session object is expected counts as null, and the method declares a
  // session that is never null.
  EXPECT_EQ(vib::BpVibratorManager::read_response_startSession(reply({0}), &session)
                .transaction_error(),
            binder_safe::UNEXPECTED_NULL);
  std::vector<float> floats;
  EXPECT_EQ(vib::BpVibrator::read_response_getBandwidthAmplitudeMap(reply({-1}), &floats)
                .transaction_error(),
            binder_safe::UNEXPECTED_NULL);
  std::vector<vib::FrequencyAccelerationMapEntry> map;
  // Count 2, then marker 1, size 12 and two zero floats for the first element, then marker 0 for
  // the second. The null second element fails the whole read, and the good first one is not handed
  // over.
  EXPECT_EQ(vib::BpVibrator::read_response_getFrequencyToOutputAccelerationMap(
                reply({2, 1, 12, 0, 0, 0}), &map)
                .transaction_error(),
            binder_safe::UNEXPECTED_NULL);
  EXPECT_TRUE(map.empty());
  std::vector<vib::CompositePrimitive> primitives;
  // Count 1 and the value 99. Enum values are not checked against the known names, so this reply
  // is accepted.
  ASSERT_TRUE(
      vib::BpVibrator::read_response_getSupportedPrimitives(reply({1, 99}), &primitives).is_ok());
  EXPECT_EQ(primitives, std::vector<vib::CompositePrimitive>({vib::CompositePrimitive(99)}));

  // A service-specific error: no result is read.
  OwnedParcel failed = OwnedParcel::create();
  Parcel p = failed.parcel();
  binder_safe::write_status_header(p, Status::from_service_specific(4, "busy"));
  p.set_position(0);
  std::shared_ptr<vib::IVibrator> vibrator;
  // The header already carries the error, and nothing follows it in the parcel. The proxy must
  // return that error with its message and not report a missing result.
  Status status = vib::BpVibratorManager::read_response_getVibrator(std::move(failed), &vibrator);
  EXPECT_EQ(status.service_specific_error(), 4);
  EXPECT_EQ(status.message(), "busy");
  EXPECT_EQ(vibrator, nullptr);
}
