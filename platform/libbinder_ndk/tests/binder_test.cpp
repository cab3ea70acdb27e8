// Binder objects, the local and loopback transports and the service
// manager, driven through the C API.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <korvane-base/unique_fd.h>
#include <korvane/binder_ndk.h>
#include <korvane/binder_test.h>

#include "echo_service.h"
#include "test_util.h"

using korvane::base::unique_fd;
using korvane::binder::testing::OpenFdCount;
using korvane::binder::testing::ParcelPtr;
using namespace korvane::binder::testing;
using namespace std::chrono_literals;

namespace {

constexpr auto OnCreate = EchoOnCreate;
constexpr auto OnDestroy = EchoOnDestroy;
constexpr auto OnTransact = EchoOnTransact;

// Test bounds for waits; never reached when the code works.
constexpr auto kWaitLimit = 10s;




// An echo service living in a loopback process of its own, registered with
// the service manager, and this process's proxy of it.
class LoopbackTest : public ::testing::Test {
 protected:
  // Registers the service from inside server_ and looks it up from the test's own process, which
  // is why proxy_ is a remote view and not the object itself.
  void SetUp() override {
    KServiceManagerTest_reset();
    server_ = KBinderTest_newProcess();
    KBinderProcess previous = KBinderTest_enterProcess(server_);
    Sp service(KIBinder_new(EchoClass(), &state_));
    ASSERT_EQ(KServiceManager_addService(service.get(), "echo"), STATUS_OK);
    // Going back before the lookup matters: a lookup made while still in server_ would return the
    // local object.
    KBinderTest_enterProcess(previous);
    proxy_ = Sp(KServiceManager_checkService("echo"));
    ASSERT_NE(proxy_.get(), nullptr);
    // The proxy needs a class before requests can be prepared on it.
    ASSERT_TRUE(KIBinder_associateClass(proxy_.get(), EchoClass()));
  }
  // The service must be gone before its state is: one-way calls may still
  // hold it for a moment on a binder thread.
  void TearDown() override {
    // Drops this process's reference and then the manager's, which leaves only references still
    // held by calls in progress.
    proxy_.reset();
    KServiceManagerTest_reset();
    std::unique_lock<std::mutex> lock(state_.mutex);
    // The predicate asks for exactly 1, so a destroy hook that ran twice fails here as well as one
    // that never ran.
    EXPECT_TRUE(state_.cv.wait_for(lock, kWaitLimit, [&] { return state_.destroyed == 1; }));
  }

  EchoState state_;
  KBinderProcess server_ = 0;
  Sp proxy_;
};

TEST(BinderClassTest, DefineAndRecord) {
  // A missing descriptor or a missing destroy hook gives no class at all.
  EXPECT_EQ(KIBinder_Class_define(nullptr, OnCreate, OnDestroy, OnTransact), nullptr);
  EXPECT_EQ(KIBinder_Class_define("x", OnCreate, nullptr, OnTransact), nullptr);
  KIBinder_Class* c = KIBinder_Class_define("korvane.test.INamed", OnCreate, OnDestroy, OnTransact);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(KIBinder_Class_getDescriptor(c), "korvane.test.INamed");
  const char* names[] = {"first", "second"};
  KIBinder_Class_setTransactionCodeToFunctionNameMap(c, names, 2);
  // Names are indexed from FIRST_CALL_TRANSACTION: that code takes entry 0 and the next one entry
  // 1. Code 0 lies below the map and FIRST_CALL_TRANSACTION + 2 past its end, so both give null.
  EXPECT_STREQ(KBinderTest_getFunctionName(c, FIRST_CALL_TRANSACTION), "first");
  EXPECT_STREQ(KBinderTest_getFunctionName(c, FIRST_CALL_TRANSACTION + 1), "second");
  EXPECT_EQ(KBinderTest_getFunctionName(c, FIRST_CALL_TRANSACTION + 2), nullptr);
  EXPECT_EQ(KBinderTest_getFunctionName(c, 0), nullptr);
}

// Follows the strong count from creation: 1, then 2 and back to 1 with the extra reference, 2 with
// the promoted one, 1, and 0 at the last release, where the destroy hook must run.
TEST(BinderObjectTest, LifecycleAndWeakReferences) {
  EchoState state;
  KIBinder* b = KIBinder_new(EchoClass(), &state);
  EXPECT_EQ(KIBinder_getUserData(b), &state);
  EXPECT_FALSE(KIBinder_isRemote(b));
  EXPECT_EQ(KIBinder_getClass(b), EchoClass());
  KIBinder_Weak* weak = KIBinder_Weak_new(b);
  KIBinder_incStrong(b);
  KIBinder_decStrong(b);
  EXPECT_EQ(state.destroyed, 0);
  KIBinder* promoted = KIBinder_Weak_promote(weak);
  EXPECT_EQ(promoted, b);
  KIBinder_decStrong(promoted);
  KIBinder_decStrong(b);
  EXPECT_EQ(state.destroyed, 1);
  // The weak reference outlives the object; promoting it then gives null and must not bring the
  // object back.
  EXPECT_EQ(KIBinder_Weak_promote(weak), nullptr);
  KIBinder_Weak_delete(weak);
  // Deleting the weak reference must not run the destroy hook a second time.
  EXPECT_EQ(state.destroyed, 1);
}

TEST(BinderObjectTest, RecordedSettings) {
  EchoState state;
  Sp b(KIBinder_new(EchoClass(), &state));
  // Checked before marking, to show that the later true comes from the call and is not the
  // default.
  EXPECT_FALSE(KBinderTest_isVintfStable(b.get()));
  KIBinder_markVintfStability(b.get());
  KIBinder_setRequestingSid(b.get(), true);
  KIBinder_setInheritRt(b.get(), true);
  EXPECT_TRUE(KBinderTest_isVintfStable(b.get()));
  EXPECT_TRUE(KBinderTest_getRequestingSid(b.get()));
  EXPECT_TRUE(KBinderTest_getInheritRt(b.get()));
}

TEST(LocalTransportTest, CallsTheHookDirectly) {
  EchoState state;
  Sp b(KIBinder_new(EchoClass(), &state));
  int32_t result = 0;
  // The echo hook answers with its argument plus one, so 41 must come back as 42.
  ASSERT_EQ(CallEchoInt(b.get(), 41, &result), STATUS_OK);
  EXPECT_EQ(result, 42);
  ParcelPtr reply;
  EXPECT_EQ(Call(b.get(), kWhoCalls, [](KParcel*) {}, &reply), STATUS_OK);
  int32_t uid = -1;
  KParcel_readInt32(reply.get(), &uid);
  // No test identity is set here, so a local call reports the real user of this process.
  EXPECT_EQ(static_cast<uid_t>(uid), getuid());
}

TEST(LocalTransportTest, RefusalsAndFailures) {
  EchoState state;
  Sp b(KIBinder_new(EchoClass(), &state));
  ParcelPtr reply;
  // Flag value 2 is refused, and the reply pointer must stay null.
  EXPECT_EQ(Call(b.get(), kEchoInt, [](KParcel*) {}, &reply, 2), STATUS_BAD_VALUE);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(Call(b.get(), kFail, [](KParcel*) {}, &reply), STATUS_PERMISSION_DENIED);
  EXPECT_EQ(reply, nullptr) << "a failing hook gives no reply content";
  EXPECT_EQ(Call(b.get(), 0, [](KParcel*) {}, &reply), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(Call(b.get(), 99, [](KParcel*) {}, &reply), STATUS_UNKNOWN_TRANSACTION);

  // A request with another interface's token never reaches the hook.
  int calls_before = state.transact_calls;
  // Written by hand instead of with KIBinder_prepareTransaction, so that the request carries a
  // foreign interface name. The length 19 is that of the string without its NUL.
  KParcel* in = KParcel_create();
  KParcel_writeString(in, "korvane.test.IOther", 19);
  KParcel* out = nullptr;
  EXPECT_EQ(KIBinder_transact(b.get(), kEchoInt, &in, &out, 0), STATUS_BAD_TYPE);
  EXPECT_EQ(out, nullptr);
  // The unchanged count proves that the token was checked before the hook was called.
  EXPECT_EQ(state.transact_calls, calls_before);

  // Another class is not this binder's class.
  KIBinder_Class* other = KIBinder_Class_define(kEchoDescriptor, OnCreate, OnDestroy, OnTransact);
  // For a local object the descriptor is not enough: this class has the same name but is another
  // class object. Its own class is accepted again below.
  EXPECT_FALSE(KIBinder_associateClass(b.get(), other));
  EXPECT_TRUE(KIBinder_associateClass(b.get(), EchoClass()));
}

TEST_F(LoopbackTest, EchoThroughAProxy) {
  EXPECT_TRUE(KIBinder_isRemote(proxy_.get()));
  // The user data belongs to the owner's object, so a proxy must not expose it.
  EXPECT_EQ(KIBinder_getUserData(proxy_.get()), nullptr);
  EXPECT_EQ(KIBinder_getClass(proxy_.get()), EchoClass());
  EXPECT_EQ(KIBinder_ping(proxy_.get()), STATUS_OK);
  int32_t result = 0;
  ASSERT_EQ(CallEchoInt(proxy_.get(), 1, &result), STATUS_OK);
  EXPECT_EQ(result, 2);
  // One proxy per remote object.
  Sp again(KServiceManager_checkService("echo"));
  // Compares pointers: a second lookup must give the existing proxy and not a new one for the same
  // object.
  EXPECT_EQ(again.get(), proxy_.get());
  // The object itself, seen from its own process.
  Sp local(KBinderTest_viewFrom(proxy_.get(), server_));
  EXPECT_FALSE(KIBinder_isRemote(local.get()));
  EXPECT_EQ(KIBinder_getUserData(local.get()), &state_);
}

TEST_F(LoopbackTest, BinderPassedOutAndBackIsTheSameLocalObject) {
  EchoState mine;
  Sp local(KIBinder_new(EchoClass(), &mine));
  ParcelPtr reply;
  // The service sees a proxy of this object and sends that back; on return it must resolve to the
  // original pointer.
  ASSERT_EQ(Call(proxy_.get(), kEchoBinder,
                 [&](KParcel* in) { KParcel_writeStrongBinder(in, local.get()); }, &reply),
            STATUS_OK);
  KIBinder* back = nullptr;
  ASSERT_EQ(KParcel_readStrongBinder(reply.get(), &back), STATUS_OK);
  EXPECT_EQ(back, local.get());
  EXPECT_FALSE(KIBinder_isRemote(back));
  // Reading a binder from a parcel gives the caller a strong reference, which has to be released.
  KIBinder_decStrong(back);
  // And the service's own binder comes back as the same proxy.
  ASSERT_EQ(Call(proxy_.get(), kEchoBinder,
                 [&](KParcel* in) { KParcel_writeStrongBinder(in, proxy_.get()); }, &reply),
            STATUS_OK);
  ASSERT_EQ(KParcel_readStrongBinder(reply.get(), &back), STATUS_OK);
  EXPECT_EQ(back, proxy_.get());
  KIBinder_decStrong(back);
}

// The service calls the binder it receives while the caller still waits for its reply, so the
// nested call has to be served in the meantime.
TEST_F(LoopbackTest, ServiceCallsBackIntoTheCaller) {
  EchoState mine;
  Sp local(KIBinder_new(EchoClass(), &mine));
  ParcelPtr reply;
  ASSERT_EQ(Call(proxy_.get(), kCallBack,
                 [&](KParcel* in) { KParcel_writeStrongBinder(in, local.get()); }, &reply),
            STATUS_OK);
  int32_t result = 0;
  KParcel_readInt32(reply.get(), &result);
  EXPECT_EQ(result, 11);
  // Exactly one call must have reached this process's object, which shows that the result came
  // through it.
  EXPECT_EQ(mine.transact_calls, 1);
}

TEST_F(LoopbackTest, DescriptorsAreDuplicatedBothWays) {
  unique_fd file(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  struct stat original;
  fstat(file.get(), &original);
  // Counted once the file is open, so the later comparison covers just what the call opened.
  int before = OpenFdCount();
  {
    ParcelPtr reply;
    ASSERT_EQ(Call(proxy_.get(), kEchoFd,
                   [&](KParcel* in) { KParcel_writeParcelFileDescriptor(in, file.get()); },
                   &reply),
              STATUS_OK);
    int raw = -1;
    ASSERT_EQ(KParcel_readParcelFileDescriptor(reply.get(), &raw), STATUS_OK);
    // Takes ownership of the descriptor that was read, so it closes with the block.
    unique_fd back(raw);
    struct stat st;
    fstat(back.get(), &st);
    // The same inode under another descriptor number means the file was duplicated and not merely
    // passed as a number.
    EXPECT_EQ(st.st_ino, original.st_ino);
    EXPECT_NE(back.get(), file.get());
  }
  // The reply parcel and the returned descriptor are gone by now, so a higher count would mean
  // that a duplicate leaked.
  EXPECT_EQ(OpenFdCount(), before);
  // The caller's own descriptor must still be open with its close-on-exec flag intact.
  EXPECT_EQ(fcntl(file.get(), F_GETFD), FD_CLOEXEC);
}

TEST_F(LoopbackTest, FailingHookGivesItsStatusAndNoReply) {
  ParcelPtr reply;
  EXPECT_EQ(Call(proxy_.get(), kFail, [](KParcel*) {}, &reply), STATUS_PERMISSION_DENIED);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(Call(proxy_.get(), 77, [](KParcel*) {}, &reply), STATUS_UNKNOWN_TRANSACTION);
}

TEST_F(LoopbackTest, OnewayReturnsWhileServiceIsBlockedAndRunsInOrder) {
  for (int32_t i = 0; i < 5; ++i) {
    ParcelPtr reply;
    ASSERT_EQ(Call(proxy_.get(), kBlockOneway, [&](KParcel* in) { KParcel_writeInt32(in, i); },
                   &reply, FLAG_ONEWAY),
              STATUS_OK);
    ASSERT_NE(reply, nullptr);
    // A one-way call still gives a reply parcel, but an empty one.
    EXPECT_EQ(KParcel_getDataSize(reply.get()), 0);
  }
  std::unique_lock<std::mutex> lock(state_.mutex);
  EXPECT_TRUE(state_.oneway_order.empty()) << "calls returned before the service ran them";
  // Set under the mutex, so a hook about to wait cannot miss the wake-up.
  state_.released = true;
  state_.cv.notify_all();
  // The wait releases the mutex while it sleeps, which lets the hooks record their values.
  ASSERT_TRUE(state_.cv.wait_for(lock, kWaitLimit, [&] { return state_.oneway_order.size() == 5; }));
  // Five separate one-way calls to one object must run in the order they were sent.
  EXPECT_EQ(state_.oneway_order, (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

TEST_F(LoopbackTest, OnDestroyRunsOnceAfterTheLastProxyGoes) {
  KServiceManagerTest_reset();  // the manager's reference
  Sp second(KServiceManager_checkService("echo"));
  EXPECT_EQ(second.get(), nullptr);
  // A view from a third process is a proxy of its own with its own hold on the object.
  Sp extra(KBinderTest_viewFrom(proxy_.get(), KBinderTest_newProcess()));
  EXPECT_TRUE(KIBinder_isRemote(extra.get()));
  proxy_.reset();
  // The view in the third process is now the last holder and must keep the object alive by itself.
  EXPECT_EQ(state_.destroyed, 0);
  extra.reset();
  // Read without waiting: no one-way call was made, so the destroy must have run by the time the
  // reset returns.
  EXPECT_EQ(state_.destroyed, 1);
}

TEST_F(LoopbackTest, ServiceSeesTheCallingIdentityTheTestSet) {
  // Sets the identity of the calling process, not of the service; the hook must then report these
  // values.
  KBinderTest_setIdentity(KBinderTest_currentProcess(), 1000, 4321);
  ParcelPtr reply;
  ASSERT_EQ(Call(proxy_.get(), kWhoCalls, [](KParcel*) {}, &reply), STATUS_OK);
  int32_t uid = -1, pid = -1;
  KParcel_readInt32(reply.get(), &uid);
  KParcel_readInt32(reply.get(), &pid);
  EXPECT_EQ(uid, 1000);
  EXPECT_EQ(pid, 4321);
  // Outside a transaction a thread sees its own process.
  EXPECT_EQ(KIBinder_getCallingUid(), 1000u);
}

TEST_F(LoopbackTest, DumpThroughTheProxy) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  unique_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const char* args[] = {"-a", "--verbose"};
  ASSERT_EQ(KIBinder_dump(proxy_.get(), write_end.get(), args, 2), STATUS_OK);
  // Closed so that the read below cannot be kept waiting by this test's own write end if nothing
  // was written.
  write_end.reset();
  char buf[64] = {};
  // Reads at most 63 bytes into a zeroed buffer of 64, so the text is always terminated.
  ASSERT_GT(read(read_end.get(), buf, sizeof(buf) - 1), 0);
  EXPECT_STREQ(buf, "dump: -a --verbose");
}

TEST_F(LoopbackTest, ShellCommandThroughTheProxy) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  unique_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const char* argv[] = {"set", "7"};
  ASSERT_EQ(KBinderTest_shellCommand(proxy_.get(), -1, write_end.get(), -1, argv, 2), STATUS_OK);
  write_end.reset();
  char buf[64] = {};
  ASSERT_GT(read(read_end.get(), buf, sizeof(buf) - 1), 0);
  // The two descriptors given as -1 arrive as missing, while the output descriptor and both
  // arguments get through.
  EXPECT_STREQ(buf, "in=no err=no: set 7");
  // The hook decides about missing descriptors.
  EXPECT_EQ(KBinderTest_shellCommand(proxy_.get(), -1, -1, -1, nullptr, 0), STATUS_UNEXPECTED_NULL);
  // An argument count of 1 with a null array must be refused.
  EXPECT_EQ(KIBinder_dump(proxy_.get(), 0, nullptr, 1), STATUS_UNEXPECTED_NULL);
}

TEST_F(LoopbackTest, ProxyAdoptsOnlyAMatchingClass) {
  Sp fresh(KBinderTest_viewFrom(proxy_.get(), KBinderTest_newProcess()));
  // The class belongs to each view: this new one has none although proxy_ already has its class.
  EXPECT_EQ(KIBinder_getClass(fresh.get()), nullptr);
  KParcel* in = nullptr;
  // Without a class there is no interface name to put at the head of a request, so preparing one
  // is an error.
  EXPECT_EQ(KIBinder_prepareTransaction(fresh.get(), &in), STATUS_INVALID_OPERATION);
  KIBinder_Class* other = KIBinder_Class_define("korvane.test.IOther", OnCreate, OnDestroy, OnTransact);
  EXPECT_FALSE(KIBinder_associateClass(fresh.get(), other));
  KIBinder_Class* same = KIBinder_Class_define(kEchoDescriptor, OnCreate, OnDestroy, OnTransact);
  // A proxy accepts another class object with the same descriptor, unlike the local object in
  // RefusalsAndFailures.
  EXPECT_TRUE(KIBinder_associateClass(fresh.get(), same));
  EXPECT_FALSE(KIBinder_associateClass(fresh.get(), EchoClass())) << "keeps the first class";
  EXPECT_EQ(KIBinder_getClass(fresh.get()), same);
}

TEST_F(LoopbackTest, CallsToAKilledProcessAreDeadObject) {
  EXPECT_TRUE(KIBinder_isAlive(proxy_.get()));
  KBinderTest_killProcess(server_);
  EXPECT_FALSE(KIBinder_isAlive(proxy_.get()));
  int32_t result = 0;
  // After the kill, two-way calls, pings and one-way calls must all report the dead process and
  // not hang or succeed.
  EXPECT_EQ(CallEchoInt(proxy_.get(), 1, &result), STATUS_DEAD_OBJECT);
  EXPECT_EQ(KIBinder_ping(proxy_.get()), STATUS_DEAD_OBJECT);
  ParcelPtr reply;
  EXPECT_EQ(Call(proxy_.get(), kBlockOneway, [](KParcel*) {}, &reply, FLAG_ONEWAY),
            STATUS_DEAD_OBJECT);
  Sp again(KServiceManager_checkService("echo"));
  EXPECT_EQ(again.get(), nullptr);
  // Zero also shows that the lookup and the class association in SetUp do not go through the
  // transact hook.
  EXPECT_EQ(state_.transact_calls, 0);
}

// Many callers looking the service up, calling it and dropping their proxy
// at once: every call answers and the object lives until the test ends.
TEST_F(LoopbackTest, ConcurrentCallersAndProxyChurn) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // The manager's reference still keeps the service alive while no proxy exists.
  proxy_.reset();  // so that proxies die and are made again under the callers
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Sp proxy(KServiceManager_checkService("echo"));
        int32_t result = 0;
        // The proxy may be new or shared with another thread, so setting the class must work both
        // the first time and again. Thread 3 in round 7 sends 3007 and expects 3008, so a reply
        // given to the wrong caller shows up.
        if (proxy.get() == nullptr || !KIBinder_associateClass(proxy.get(), EchoClass()) ||
            CallEchoInt(proxy.get(), t * 1000 + i, &result) != STATUS_OK ||
            result != t * 1000 + i + 1) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // The manager has held the service throughout, so no loss of a proxy may have destroyed it.
  EXPECT_EQ(state_.destroyed, 0);
}

// Callers racing the binder threads' hand-offs: two-way calls, calls that
// call back into the caller's own object from a binder thread, and one-way
// calls, all at once. Every reply comes, to its own caller, and each
// caller's one-way calls run once each and in its order.
TEST_F(LoopbackTest, TwoWayNestedAndOnewayCallsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.released = true;  // one-way calls run as they arrive
  }
  std::atomic<int> wrong{0};
  // Sized once and never resized, because each thread's binder keeps a pointer to its element. It
  // must also outlive the threads.
  std::vector<EchoState> mine(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Sp local(KIBinder_new(EchoClass(), &mine[t]));
      for (int i = 0; i < kRounds; ++i) {
        // Values are unique across threads and carry their origin: thread 2 in round 5 sends 605,
        // and 605 / 300 gives 2 with remainder 5.
        int32_t value = t * kRounds + i, result = 0;
        ParcelPtr reply;
        if (CallEchoInt(proxy_.get(), value, &result) != STATUS_OK || result != value + 1) ++wrong;
        if (Call(proxy_.get(), kBlockOneway, [&](KParcel* in) { KParcel_writeInt32(in, value); },
                 &reply, FLAG_ONEWAY) != STATUS_OK) {
          ++wrong;
        }
        result = 0;
        if (Call(proxy_.get(), kCallBack,
                 [&](KParcel* in) { KParcel_writeStrongBinder(in, local.get()); },
                 &reply) != STATUS_OK ||
            KParcel_readInt32(reply.get(), &result) != STATUS_OK || result != 11) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each round makes one call back into the caller's own object, so each state must have counted
  // exactly 300.
  for (const EchoState& state : mine) EXPECT_EQ(state.transact_calls, kRounds);

  std::unique_lock<std::mutex> lock(state_.mutex);
  ASSERT_TRUE(state_.cv.wait_for(lock, kWaitLimit, [&] {
    // One-way calls can still be running after the callers are joined, so this waits until all 8 *
    // 300 = 2400 have been recorded.
    return state_.oneway_order.size() == size_t{kThreads} * kRounds;
  }));
  // Holds the round expected next from each caller. Callers may interleave freely, but a repeated,
  // lost or reordered value breaks its own caller's sequence.
  std::vector<int32_t> next(kThreads, 0);
  for (int32_t value : state_.oneway_order) {
    int t = value / kRounds;
    ASSERT_EQ(value % kRounds, next[t]) << "caller " << t;
    ++next[t];
  }
}

TEST(ServiceManagerTest, DeclareAddCheckList) {
  // The registry outlives a single test, so leftovers from earlier ones are cleared first.
  KServiceManagerTest_reset();
  EXPECT_FALSE(KServiceManager_isDeclared("a"));
  EXPECT_EQ(KServiceManager_declareService("a"), STATUS_OK);
  EXPECT_TRUE(KServiceManager_isDeclared("a"));
  EXPECT_EQ(KServiceManager_checkService("a"), nullptr) << "declared but not running";
  EXPECT_EQ(KServiceManager_addService(nullptr, "a"), STATUS_UNEXPECTED_NULL);
  // Declared before the binders that point at them, so they are destroyed after them.
  EchoState s1, s2;
  Sp b1(KIBinder_new(EchoClass(), &s1));
  Sp b2(KIBinder_new(EchoClass(), &s2));
  EXPECT_EQ(KServiceManager_addService(b1.get(), ""), STATUS_BAD_VALUE);
  ASSERT_EQ(KServiceManager_addService(b1.get(), "b"), STATUS_OK);
  ASSERT_EQ(KServiceManager_addService(b2.get(), "a"), STATUS_OK);
  Sp found(KServiceManager_checkService("b"));
  EXPECT_EQ(found.get(), b1.get()) << "same process: the local object";
  std::vector<std::string> names;
  // The callback is a plain function pointer and cannot capture, so the vector travels through the
  // context argument.
  KServiceManager_forEachService(
      [](const char* name, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(name);
      },
      &names);
  // The listing gives "a" first although "b" was added before it.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // Adding a name that is taken replaces the earlier binder instead of failing.
  ASSERT_EQ(KServiceManager_addService(b2.get(), "b"), STATUS_OK);
  Sp replaced(KServiceManager_checkService("b"));
  EXPECT_EQ(replaced.get(), b2.get());
  // Drops the manager's references while s1 and s2 still exist; otherwise it would keep binders
  // whose state is gone.
  KServiceManagerTest_reset();
}

}  // namespace
