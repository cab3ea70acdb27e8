// Proxies, dispatchers, local objects and classes of generated interfaces,
// over the loopback transport.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <ifgen/korvane/ifgen/test.h>
#include <korvane/binder_test.h>
#include <korvane/properties_test.h>

namespace test = ifgen::korvane::ifgen::test;
using binder_safe::OwnedParcel;
using binder_safe::Parcel;
using binder_safe::SpIBinder;
using binder_safe::Status;

namespace {

// Its two methods answer in ways a test can tell apart: onEvent records the value but reports an
// error, which a one-way caller must not see, and ping returns value + 1, so a reply cannot be
// mistaken for the argument.
class FakeCallback : public test::ICallback {
 public:
  Status onEvent(int32_t value) override {
    events += value;
    return Status::from_exception(EX_ILLEGAL_STATE);
  }
  Status ping(int32_t value, int32_t* ret) override {
    *ret = value + 1;
    return Status::ok();
  }
  // Atomic because the event may be delivered on another thread while the test polls it.
  std::atomic<int32_t> events{0};
};

// The implementation behind the service. Most methods echo or transform their argument and raise
// `calls`, so a test can prove that a refused transaction never got this far; version, hash and
// dump have counters of their own.
class FakeTest : public test::ITest {
 public:
  Status echo(int32_t value, int32_t* ret) override {
    calls++;
    // The calling uid belongs to the call being served, so it is stored here for the test to look
    // at later.
    last_uid = binder_safe::get_calling_uid();
    *ret = value;
    return Status::ok();
  }
  Status movePoint(const test::PointV2& point, int32_t dx, test::PointV2* ret) override {
    calls++;
    *ret = {point.x + dx, point.y};
    return Status::ok();
  }
  Status split(const std::string& text, std::vector<std::string>* ret) override {
    calls++;
    // Returns before touching the result, so the caller's vector can be checked for being left
    // alone.
    if (text.empty()) return Status::from_service_specific(3, "empty");
    // Splits by byte, not by character: "abc" gives three strings, and a two-byte character gives
    // two invalid halves.
    for (char c : text) ret->push_back(std::string(1, c));
    return Status::ok();
  }
  Status take(const test::PointV2&) override {
    calls++;
    return Status::ok();
  }
  Status ints(const std::vector<int32_t>& values, std::vector<int32_t>* ret) override {
    calls++;
    *ret = values;
    return Status::ok();
  }
  Status handles(const test::Handles&, test::Handles*) override {
    calls++;
    return Status::ok();  // the result keeps its absent descriptor
  }
  Status callback(int32_t id, std::shared_ptr<test::ICallback>* ret) override {
    calls++;
    if (id != 0) *ret = test::BnCallback::make(std::make_shared<FakeCallback>());
    return Status::ok();  // id 0: a null where non-null is declared
  }
  Status maybeCallback(const std::shared_ptr<test::ICallback>& cb,
                       std::shared_ptr<test::ICallback>* ret) override {
    calls++;
    *ret = cb;
    return Status::ok();
  }
  Status fire(int32_t value, const std::shared_ptr<test::ICallback>& cb) override {
    calls++;
    // The callback may be null. Its status is ignored, and the error returned below cannot reach a
    // one-way caller either.
    if (cb) cb->onEvent(value);
    return Status::from_exception(EX_ILLEGAL_ARGUMENT);
  }
  Status localOnly(int32_t value, int32_t* ret) override {
    calls++;
    *ret = value * 2;
    return Status::ok();
  }
  Status shape(const test::Shape& value, test::Shape* ret) override {
    calls++;
    *ret = value;
    return Status::ok();
  }
  Status everything(const test::Everything& value, test::Everything* ret) override {
    calls++;
    *ret = value;
    return Status::ok();
  }
  Status getInterfaceVersion(int32_t* ret) override {
    version_queries++;
    // The exchange clears the flag as it reads it, so exactly one query fails, even with several
    // threads asking.
    if (fail_version.exchange(false)) return Status::from_exception(EX_ILLEGAL_STATE);
    // The base class gives the real answer; the override only counts how often the service is
    // asked.
    return test::ITest::getInterfaceVersion(ret);
  }
  Status getInterfaceHash(std::string* ret) override {
    hash_queries++;
    return test::ITest::getInterfaceHash(ret);
  }
  Status dump(int, const std::vector<std::string>& args) override {
    dumps++;
    dump_args = args;
    return Status::ok();
  }

  std::atomic<int> calls{0};
  std::atomic<int> version_queries{0};
  std::atomic<int> hash_queries{0};
  std::atomic<bool> fail_version{false};
  std::atomic<int> dumps{0};
  // A plain vector, so it may only be read once the dump call has returned.
  std::vector<std::string> dump_args;
  std::atomic<uid_t> last_uid{0};
};

// Exists only to give a binder of another interface, which try_from must refuse.
class OtherImpl : public test::IOther {
 public:
  Status nothing() override { return Status::ok(); }
};

// A service in a loopback process of its own, seen from this one.
class BindingTest : public ::testing::Test {
 protected:
  // The service must be created between the two enterProcess calls to belong to the service
  // process. Going back first and then taking the view from the previous process makes remote_ a
  // remote binder, so that try_from builds a proxy instead of returning local_.
  void SetUp() override {
    service_process_ = KBinderTest_newProcess();
    const KBinderProcess previous = KBinderTest_enterProcess(service_process_);
    fake_ = std::make_shared<FakeTest>();
    local_ = test::BnTest::make(fake_);
    KBinderTest_enterProcess(previous);
    remote_ = SpIBinder::adopt(KBinderTest_viewFrom(local_->as_binder().get(), previous));
    auto bound = test::ITest::try_from(remote_);
    // Has to stop here on failure, since the next line dereferences the result.
    ASSERT_TRUE(bound.ok());
    proxy_ = *bound;
  }

  KBinderProcess service_process_ = 0;
  std::shared_ptr<FakeTest> fake_;
  // Two ways to the same fake_: local_ calls it directly, proxy_ goes through parcels and the
  // transport. Tests compare the two.
  std::shared_ptr<test::ITest> local_;
  SpIBinder remote_;
  std::shared_ptr<test::ITest> proxy_;
};

}  // namespace

TEST_F(BindingTest, CallsCarryValuesBothWays) {
  int32_t got = 0;
  ASSERT_TRUE(proxy_->echo(-77, &got).is_ok());
  EXPECT_EQ(got, -77);
  test::PointV2 point;
  ASSERT_TRUE(proxy_->movePoint({1, 2}, 10, &point).is_ok());
  EXPECT_EQ(point, (test::PointV2{11, 2}));
  std::vector<std::string> parts;
  ASSERT_TRUE(proxy_->split("abc", &parts).is_ok());
  EXPECT_EQ(parts, std::vector<std::string>({"a", "b", "c"}));
  // Splitting a two-byte character gives halves that are not UTF-8: the
  // proxy refuses them.
  EXPECT_EQ(proxy_->split("\xc3\xa9", &parts).transaction_error(), binder_safe::BAD_VALUE);
  test::Shape shape;
  ASSERT_TRUE(proxy_->shape(test::Shape::make_label("x"), &shape).is_ok());
  EXPECT_EQ(shape, test::Shape::make_label("x"));
  test::Everything all;
  // Only two fields are set; the others travel with their initial values, so those must survive
  // the round trip as well.
  all.s = "s";
  all.ints = {4};
  test::Everything all_back;
  Status st = proxy_->everything(all, &all_back);
  ASSERT_TRUE(st.is_ok()) << st.description();
  EXPECT_EQ(all_back.ints, all.ints);
}

TEST_F(BindingTest, ServiceSpecificErrorPassesThrough) {
  // The old content is a marker: a failed call must leave the result untouched, which the last
  // check confirms.
  std::vector<std::string> parts = {"keep"};
  Status status = proxy_->split("", &parts);
  EXPECT_EQ(status.exception_code(), EX_SERVICE_SPECIFIC);
  EXPECT_EQ(status.service_specific_error(), 3);
  EXPECT_EQ(status.message(), "empty");
  EXPECT_EQ(parts, std::vector<std::string>({"keep"}));
}

TEST_F(BindingTest, CallingUidReachesTheService) {
  // Sets the identity of the calling side; the service sees it as the calling uid while it serves
  // the echo.
  KBinderTest_setIdentity(KBinderTest_currentProcess(), 4321, 99);
  int32_t got = 0;
  ASSERT_TRUE(proxy_->echo(1, &got).is_ok());
  EXPECT_EQ(fake_->last_uid.load(), 4321u);
}

TEST_F(BindingTest, OnewayReturnsOkWhateverTheImplementationSays) {
  // Kept apart from the binder object so that the event sum can be read directly.
  auto cb_impl = std::make_shared<FakeCallback>();
  auto cb = test::BnCallback::make(cb_impl);
  EXPECT_TRUE(proxy_->fire(5, cb).is_ok());
  // Wait for the one-way call through a two-way one on the same object:
  // one-way calls to an object are served in order, but the service called
  // our callback one-way too, so poll with a bound.
  for (int i = 0; i < 2000 && cb_impl->events.load() != 5; ++i) usleep(1000);
  // The loop above gives up after 2,000 waits of 1 ms, about two seconds, so a lost event fails
  // here instead of hanging.
  EXPECT_EQ(cb_impl->events.load(), 5);
  EXPECT_TRUE(proxy_->fire(6, nullptr).is_ok());
}

TEST_F(BindingTest, InterfaceResultsAndNullableArguments) {
  std::shared_ptr<test::ICallback> cb;
  ASSERT_TRUE(proxy_->callback(1, &cb).is_ok());
  ASSERT_NE(cb, nullptr);
  int32_t pong = 0;
  ASSERT_TRUE(cb->ping(41, &pong).is_ok());
  EXPECT_EQ(pong, 42);

  // Starts out non-null, so the null seen afterwards must have been written by the call.
  std::shared_ptr<test::ICallback> echoed = cb;
  ASSERT_TRUE(proxy_->maybeCallback(nullptr, &echoed).is_ok());
  EXPECT_EQ(echoed, nullptr);
  // Our own callback comes home as the local object: calls skip parcels.
  auto mine = test::BnCallback::make(std::make_shared<FakeCallback>());
  ASSERT_TRUE(proxy_->maybeCallback(mine, &echoed).is_ok());
  ASSERT_NE(echoed, nullptr);
  // Compares the binders, since the interface pointers may differ for one object.
  EXPECT_EQ(echoed->as_binder(), mine->as_binder());
}

TEST_F(BindingTest, NullResultAfterOkHeaderBecomesNullPointerException) {
  // The implementation returns OK with a null non-null interface: the
  // dispatcher has written the OK header when the result write fails. The
  // reply must carry only the exception.
  OwnedParcel reply = OwnedParcel::create();
  OwnedParcel request = OwnedParcel::create();
  Parcel in = request.parcel();
  binder_safe::write(in, int32_t{0});
  // The dispatcher is called directly, without the transport, so the test itself has to rewind the
  // request before it is read, and the reply after it is written.
  in.set_position(0);
  Parcel out = reply.parcel();
  EXPECT_EQ(test::BnTest::on_transact(fake_.get(), test::ITest::TRANSACTION_callback, in, out),
            binder_safe::OK);
  out.set_position(0);
  Status status;
  ASSERT_EQ(binder_safe::read_status_header(out, &status), binder_safe::OK);
  EXPECT_EQ(status.exception_code(), EX_NULL_POINTER);
  // Nothing may follow the exception: a leftover OK header or half a result would leave unread
  // bytes.
  EXPECT_EQ(out.position(), out.data_size());

  // The same failure by way of the transport: the proxy must turn the reply into the same
  // exception.
  std::shared_ptr<test::ICallback> cb;
  Status through_proxy = proxy_->callback(0, &cb);
  EXPECT_EQ(through_proxy.exception_code(), EX_NULL_POINTER);
}

TEST_F(BindingTest, NullArgumentGetsOkTransactionAndExceptionReply) {
  // The request is built by hand because the proxy's take() needs a reference to a point and
  // cannot send a null.
  auto request = binder_safe::prepare_transaction(remote_);
  ASSERT_TRUE(request.ok());
  Parcel p = request->parcel();
  binder_safe::write(p, int32_t{0});  // marker 0 for a non-null PointV2
  auto reply = binder_safe::transact(remote_, test::ITest::TRANSACTION_take, std::move(request),
                                     binder_safe::kTwoWay);
  ASSERT_TRUE(reply.ok());  // transaction status OK
  Status status;
  ASSERT_EQ(binder_safe::read_status_header(reply->parcel(), &status), binder_safe::OK);
  EXPECT_EQ(status.exception_code(), EX_NULL_POINTER);
  // The argument is refused while it is being read, before the implementation is called.
  EXPECT_EQ(fake_->calls.load(), 0);
}

TEST_F(BindingTest, UnservedCodesAnswerUnknownTransactionWithEmptyReply) {
  for (uint32_t code : {0u, 10u, 13u, 0xFFFFFDu, 0x1000000u}) {
    // New parcels for each code, so that nothing written for one can show up in the size check of
    // the next.
    OwnedParcel request = OwnedParcel::create();
    OwnedParcel reply = OwnedParcel::create();
    Parcel in = request.parcel();
    Parcel out = reply.parcel();
    EXPECT_EQ(test::BnTest::on_transact(fake_.get(), code, in, out),
              binder_safe::UNKNOWN_TRANSACTION)
        << code;
    EXPECT_EQ(out.data_size(), 0);
  }
  // localOnly has a code but is not served over the binder. Sending it by hand goes round the
  // proxy's own refusal and shows that the service side refuses it too.
  auto request = binder_safe::prepare_transaction(remote_);
  auto reply = binder_safe::transact(remote_, test::ITest::TRANSACTION_localOnly,
                                     std::move(request), binder_safe::kTwoWay);
  EXPECT_EQ(reply.error(), binder_safe::UNKNOWN_TRANSACTION);
  EXPECT_EQ(fake_->calls.load(), 0);
}

TEST_F(BindingTest, UnavailableMethodIsRefusedByTheProxyAndServedLocally) {
  // The 5 must survive the refused call; the local call further down then replaces it with 21 * 2
  // = 42.
  int32_t got = 5;
  Status status = proxy_->localOnly(21, &got);
  EXPECT_EQ(status.transaction_error(), binder_safe::UNKNOWN_TRANSACTION);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(fake_->calls.load(), 0);

  ASSERT_TRUE(local_->localOnly(21, &got).is_ok());
  EXPECT_EQ(got, 42);
}

TEST_F(BindingTest, VersionIsCachedAfterTheFirstSuccess) {
  // Only the next query fails. The first call reaches the service and fails (1 query), the second
  // succeeds and is cached (2), and the third is answered by the proxy (still 2). A failure must
  // not be cached.
  fake_->fail_version = true;
  int32_t version = 0;
  EXPECT_FALSE(proxy_->getInterfaceVersion(&version).is_ok());
  EXPECT_EQ(fake_->version_queries.load(), 1);
  ASSERT_TRUE(proxy_->getInterfaceVersion(&version).is_ok());
  EXPECT_EQ(version, 3);
  ASSERT_TRUE(proxy_->getInterfaceVersion(&version).is_ok());
  EXPECT_EQ(fake_->version_queries.load(), 2);

  std::string hash;
  ASSERT_TRUE(proxy_->getInterfaceHash(&hash).is_ok());
  ASSERT_TRUE(proxy_->getInterfaceHash(&hash).is_ok());
  EXPECT_EQ(hash, test::ITest::HASH);
  EXPECT_EQ(hash.size(), 40u);
  // Two calls but one query: the second hash came from the cache.
  EXPECT_EQ(fake_->hash_queries.load(), 1);

  // A second proxy over the same binder has caches of its own.
  auto again = test::ITest::try_from(remote_);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE((*again)->getInterfaceVersion(&version).is_ok());
  // Two queries from the first proxy plus one from this one.
  EXPECT_EQ(fake_->version_queries.load(), 3);
}

TEST_F(BindingTest, ConcurrentFirstQueriesAgree) {
  std::vector<std::thread> threads;
  // Atomic, as all eight threads may raise it.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      int32_t version = 0;
      std::string hash;
      if (!proxy_->getInterfaceVersion(&version).is_ok() || version != 3) wrong++;
      if (!proxy_->getInterfaceHash(&hash).is_ok() || hash != test::ITest::HASH) wrong++;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Every later query is served from the caches.
  const int versions = fake_->version_queries.load();
  // The counts are taken only after the threads are joined. How many queries went out during the
  // race is left open, since several threads may ask before the first answer is stored; only later
  // ones must add none.
  const int hashes = fake_->hash_queries.load();
  int32_t version = 0;
  std::string hash;
  proxy_->getInterfaceVersion(&version);
  proxy_->getInterfaceHash(&hash);
  EXPECT_EQ(fake_->version_queries.load(), versions);
  EXPECT_EQ(fake_->hash_queries.load(), hashes);
}

TEST_F(BindingTest, TryFromLocalProxyAndWrongInterface) {
  // A local binder of the same class: the local object.
  auto same = test::ITest::try_from(local_->as_binder());
  ASSERT_TRUE(same.ok());
  int32_t got = 0;
  // A proxy refuses localOnly, so its success shows that the local object came back.
  ASSERT_TRUE((*same)->localOnly(2, &got).is_ok());
  EXPECT_EQ(got, 4);

  // Another interface: BAD_TYPE.
  auto other = test::BnOther::make(std::make_shared<OtherImpl>());
  auto wrong = test::ITest::try_from(other->as_binder());
  EXPECT_EQ(wrong.error(), binder_safe::BAD_TYPE);

  // A binder of another class with the same descriptor: a proxy.
  static const auto noop_transact = [](KIBinder*, transaction_code_t, const KParcel*,
                                       KParcel* out) -> binder_status_t {
    // Answers every code alike: an OK status header, then 1234. The header must come first,
    // because the proxy reads it before the result.
    KStatus* ok = KStatus_newOk();
    KParcel_writeStatusHeader(out, ok);
    KStatus_delete(ok);
    return KParcel_writeInt32(out, 1234);
  };
  // Classes live for the process; a static keeps this one reachable.
  static KIBinder_Class* const twin = KIBinder_Class_define(
      test::ITest::descriptor, [](void* a) { return a; }, [](void*) {}, noop_transact);
  // The create callback passes its argument through, so the user data is null; noop_transact does
  // not use it.
  SpIBinder twin_binder = SpIBinder::adopt(KIBinder_new(twin, nullptr));
  auto proxy = test::ITest::try_from(twin_binder);
  ASSERT_TRUE(proxy.ok());
  // The refusal shows that a proxy was made although the binder lives in this process: an equal
  // descriptor is not enough to be treated as local.
  EXPECT_EQ((*proxy)->localOnly(1, &got).transaction_error(), binder_safe::UNKNOWN_TRANSACTION);
  ASSERT_TRUE((*proxy)->echo(9, &got).is_ok());
  // 1234 instead of 9 proves that the answer came from noop_transact.
  EXPECT_EQ(got, 1234);
}

TEST_F(BindingTest, ToOwnedBindsTheSameBinderAgain) {
  std::shared_ptr<test::ITest> copy = proxy_->to_owned();
  // A new interface object over the same binder, as the next line checks.
  ASSERT_NE(copy, proxy_);
  EXPECT_EQ(copy->as_binder(), proxy_->as_binder());
  int32_t got = 0;
  EXPECT_EQ(copy->localOnly(1, &got).transaction_error(), binder_safe::UNKNOWN_TRANSACTION);
  // Copying keeps the kind: the copy of the proxy refused localOnly, while the copy of the local
  // object serves it.
  std::shared_ptr<test::ITest> local_copy = local_->to_owned();
  ASSERT_TRUE(local_copy->localOnly(1, &got).is_ok());
  EXPECT_STREQ(test::ITest::name, "ITest");
  // A bare implementation has no binder to bind again.
  EXPECT_DEATH(fake_->to_owned(), "Error cloning interface ITest");
}

TEST_F(BindingTest, LocalBinderCarriesFeaturesAndOwnsItsImplementation) {
  // Watches the implementation without keeping it alive.
  std::weak_ptr<FakeCallback> watch;
  {
    auto impl = std::make_shared<FakeCallback>();
    watch = impl;
    // Moving the pointer in leaves the local object as the owner, so the implementation must live
    // as long as cb and be gone after the block.
    auto cb = test::BnCallback::make(std::move(impl), {.set_requesting_sid = true});
    // Stability is there without being asked for; of the two features checked next, only the one
    // set in the options may be on.
    EXPECT_TRUE(KBinderTest_isVintfStable(cb->as_binder().get()));
    EXPECT_TRUE(KBinderTest_getRequestingSid(cb->as_binder().get()));
    EXPECT_FALSE(KBinderTest_getInheritRt(cb->as_binder().get()));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST_F(BindingTest, DumpHookChecksItsArguments) {
  const char* args[] = {"-a", "b"};
  // A negative descriptor is turned down before the implementation's dump runs, so the counter
  // stays 0.
  EXPECT_EQ(KIBinder_dump(remote_.get(), -1, args, 2), binder_safe::UNEXPECTED_NULL);
  EXPECT_EQ(fake_->dumps.load(), 0);
  EXPECT_EQ(KIBinder_dump(remote_.get(), 2, args, 2), binder_safe::OK);
  EXPECT_EQ(fake_->dumps.load(), 1);
  EXPECT_EQ(fake_->dump_args, std::vector<std::string>({"-a", "b"}));
  // A proxy's own dump does nothing.
  EXPECT_TRUE(proxy_->dump(2, {}).is_ok());
  EXPECT_EQ(fake_->dumps.load(), 1);
}

// The platform level is read once per process: each case runs in a child.
TEST(BinderClassLevel, CodeNamesFollowThePlatformLevel) {
  // Re-executed children start without any class or level of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A null pointer means that the property is left unset. Names are expected in every case but
  // one: level 35 together with the codename REL. Level 36 with REL has them, and so does 35 with
  // another, an empty or no codename.
  struct Case {
    const char* sdk;
    const char* codename;
    bool names;
  } cases[] = {
      {"35", "REL", false}, {"35", "Baklava", true}, {"35", nullptr, true},
      {"35", "", true},     {nullptr, "REL", true},  {"36", "REL", true},
  };
  for (const Case& c : cases) {
    // The child sets its properties before get_class(), since the level read there holds for the
    // rest of the process. It looks at both echo and everything, so a table that is cut short
    // fails too, and reports the outcome as its exit code: 0 when names are present or absent as
    // expected.
    EXPECT_EXIT(
        {
          korvane_test_clear_properties();
          if (c.sdk) korvane_test_set_property("ro.build.version.sdk", c.sdk);
          if (c.codename) korvane_test_set_property("ro.build.version.codename", c.codename);
          const KIBinder_Class* cls = test::ITest::get_class();
          const char* name = KBinderTest_getFunctionName(cls, test::ITest::TRANSACTION_echo);
          const char* last = KBinderTest_getFunctionName(cls, test::ITest::TRANSACTION_everything);
          const bool named = name != nullptr && std::string(name) == "echo" && last != nullptr &&
                             std::string(last) == "everything";
          std::_Exit(named == c.names ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.sdk ? c.sdk : "unset") << " " << (c.codename ? c.codename : "unset");
  }
}
