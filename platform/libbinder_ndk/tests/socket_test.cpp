// The cross-process behaviours of the binder stand-in between real
// processes: a service-manager daemon, an echo service in a process of its
// own, and this process as the client, over the socket transport.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <korvane-base/unique_fd.h>
#include <korvane/binder_ndk.h>

#include "../testing/socket_world.h"
#include "echo_service.h"
#include "test_util.h"

namespace korvane::binder::testing {
namespace {

using base::unique_fd;
using namespace std::chrono_literals;

// For codes without arguments: Call still prepares the request, and this adds nothing to it.
void NoArgs(KParcel*) {}

// Drops the test's reference to a local object that went to the service
// and waits until the service's release has arrived too: the object's
// state must outlive the object.
bool DropAndWaitDestroyed(Sp* local, EchoState* state) {
  // Our own reference has to go first, since while it is held the object cannot end and the wait
  // could only time out.
  local->reset();
  std::unique_lock<std::mutex> lock(state->mutex);
  // The predicate is tested before the first sleep, so a destruction that happened before the lock
  // was taken is not missed. After 10 seconds without one the result is false.
  return state->cv.wait_for(lock, 10s, [&] { return state->destroyed == 1; });
}

// Every test gets a fresh fixture: its own daemon, one echo process and one proxy already
// associated with EchoClass. The fatal assertions in SetUp keep a test body from running on a
// half-built world.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.Start());
    server_ = world_.StartEcho("echo");
    ASSERT_GT(server_, 0);
    proxy_.reset(KServiceManager_checkService("echo"));
    ASSERT_NE(proxy_.get(), nullptr);
    ASSERT_TRUE(KIBinder_associateClass(proxy_.get(), EchoClass()));
  }

  // Asks the service, with an ordinary two-way call, which oneway calls have run so far. An empty
  // result stands both for "none yet" and for a call that failed.
  std::vector<int32_t> OnewayOrder() {
    ParcelPtr reply;
    std::vector<int32_t> order;
    if (Call(proxy_.get(), kOnewayOrder, NoArgs, &reply) != STATUS_OK) return order;
    // The parcel reader calls back with the element count, and the vector is sized there so the
    // elements land directly in its storage. A count of zero or below leaves it empty.
    KParcel_readInt32Array(reply.get(), &order, [](void* data, int32_t n, int32_t** buffer) {
      auto* v = static_cast<std::vector<int32_t>*>(data);
      v->resize(n > 0 ? static_cast<size_t>(n) : 0);
      *buffer = v->data();
      return true;
    });
    return order;
  }

  // Members are destroyed in reverse order, so proxy_ drops its reference while world_ still
  // exists.
  SocketWorld world_;
  pid_t server_ = -1;
  Sp proxy_;
};

TEST_F(SocketTest, EchoThroughAProxyOfAnotherProcess) {
  EXPECT_TRUE(KIBinder_isRemote(proxy_.get()));
  // User data belongs to the object in the service's process; a proxy has none to hand out.
  EXPECT_EQ(KIBinder_getUserData(proxy_.get()), nullptr);
  EXPECT_EQ(KIBinder_ping(proxy_.get()), STATUS_OK);
  int32_t result = 0;
  ASSERT_EQ(CallEchoInt(proxy_.get(), 1, &result), STATUS_OK);
  // The service answers with the argument plus one, so 1 gives 2.
  EXPECT_EQ(result, 2);
  Sp again(KServiceManager_checkService("echo"));
  EXPECT_EQ(again.get(), proxy_.get()) << "one proxy per remote object";
  Sp missing(KServiceManager_checkService("nothing"));
  EXPECT_EQ(missing.get(), nullptr);
}

TEST_F(SocketTest, ManagerListsAndDeclaresAcrossProcesses) {
  ASSERT_GT(world_.StartEcho("another"), 0);
  std::vector<std::string> names;
  KServiceManager_forEachService(
      [](const char* name, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(name);
      },
      &names);
  // "another" was started after "echo" yet is expected first: the list is in name order, not start
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"another", "echo"}));
  EXPECT_FALSE(KServiceManager_isDeclared("x"));
  // No service called "x" is started here, so being declared does not depend on one running.
  ASSERT_EQ(KServiceManager_declareService("x"), STATUS_OK);
  EXPECT_TRUE(KServiceManager_isDeclared("x"));
}

TEST_F(SocketTest, BinderPassedOutAndBackIsTheSameLocalObject) {
  // Declared before `local`, so that on leaving the scope the reference is dropped before the
  // state goes.
  EchoState mine;
  Sp local(KIBinder_new(EchoClass(), &mine));
  ParcelPtr reply;
  ASSERT_EQ(Call(proxy_.get(), kEchoBinder,
                 [&](KParcel* in) { KParcel_writeStrongBinder(in, local.get()); }, &reply),
            STATUS_OK);
  KIBinder* back = nullptr;
  ASSERT_EQ(KParcel_readStrongBinder(reply.get(), &back), STATUS_OK);
  EXPECT_EQ(back, local.get());
  // Reading a binder hands over a reference. Kept, it would hold the object alive and the final
  // wait for its destruction would fail.
  KIBinder_decStrong(back);
  ASSERT_EQ(Call(proxy_.get(), kEchoBinder,
                 [&](KParcel* in) { KParcel_writeStrongBinder(in, proxy_.get()); }, &reply),
            STATUS_OK);
  ASSERT_EQ(KParcel_readStrongBinder(reply.get(), &back), STATUS_OK);
  EXPECT_EQ(back, proxy_.get()) << "the service's own object comes back as the same proxy";
  KIBinder_decStrong(back);
  EXPECT_TRUE(DropAndWaitDestroyed(&local, &mine));
}

TEST_F(SocketTest, ServiceCallsBackIntoTheCaller) {
  EchoState mine;
  Sp local(KIBinder_new(EchoClass(), &mine));
  ParcelPtr reply;
  // The service calls `local` while this call is still waiting for its reply, so this process has
  // to serve an incoming call in the middle of its own outgoing one.
  ASSERT_EQ(Call(proxy_.get(), kCallBack,
                 [&](KParcel* in) { KParcel_writeStrongBinder(in, local.get()); }, &reply),
            STATUS_OK);
  int32_t result = 0;
  KParcel_readInt32(reply.get(), &result);
  EXPECT_EQ(result, 11);
  EXPECT_EQ(mine.transact_calls, 1);
  EXPECT_TRUE(DropAndWaitDestroyed(&local, &mine));
}

TEST_F(SocketTest, ObjectLivesWhileAnotherProcessHoldsItAndDiesAfter) {
  EchoState mine;
  Sp local(KIBinder_new(EchoClass(), &mine));
  ParcelPtr reply;
  ASSERT_EQ(Call(proxy_.get(), kCallBack,
                 [&](KParcel* in) { KParcel_writeStrongBinder(in, local.get()); }, &reply),
            STATUS_OK);
  EXPECT_EQ(mine.destroyed, 0) << "our own reference keeps it";
  // The service has dropped its proxy; once its release arrives and ours
  // goes, the object ends.
  EXPECT_TRUE(DropAndWaitDestroyed(&local, &mine));
}

TEST_F(SocketTest, DescriptorsTravelBothWaysAndArriveReadable) {
  char templ[] = "/tmp/korvane-fd-XXXXXX";
  // mkstemp writes the chosen name into `templ`, which is why that is a writable array. With the
  // name unlinked right after, the file lives only as long as descriptors to it do.
  unique_fd file(mkstemp(templ));
  unlink(templ);
  ASSERT_EQ(write(file.get(), "hello", 5), 5);
  struct stat original;
  fstat(file.get(), &original);
  // Counted with `file` already open. The block below closes the reply and the returned descriptor
  // before the second count, so any difference comes from the transport.
  int before = OpenFdCount();
  {
    ParcelPtr reply;
    ASSERT_EQ(Call(proxy_.get(), kEchoFd,
                   [&](KParcel* in) { KParcel_writeParcelFileDescriptor(in, file.get()); },
                   &reply),
              STATUS_OK);
    int raw = -1;
    ASSERT_EQ(KParcel_readParcelFileDescriptor(reply.get(), &raw), STATUS_OK);
    unique_fd back(raw);
    struct stat st;
    fstat(back.get(), &st);
    // The returned descriptor may have another number; the same inode shows that it refers to the
    // same file and not to a copy.
    EXPECT_EQ(st.st_ino, original.st_ino);
    EXPECT_EQ(fcntl(back.get(), F_GETFD), FD_CLOEXEC);

    ASSERT_EQ(Call(proxy_.get(), kReadFds,
                   [&](KParcel* in) {
                     KParcel_writeParcelFileDescriptor(in, file.get());
                     // A descriptor of -1 is written as an entry of its own, and the service's
                     // count of 2 includes it.
                     KParcel_writeParcelFileDescriptor(in, -1);
                   },
                   &reply),
              STATUS_OK);
    int32_t count = 0;
    KParcel_readInt32(reply.get(), &count);
    EXPECT_EQ(count, 2);
    char text[16] = {};
    // Lends the fixed 16-byte array to the reader, and refuses a negative length or one that would
    // not fit.
    KParcel_readString(reply.get(), text, [](void* data, int32_t n, char** buffer) {
      *buffer = static_cast<char*>(data);
      return n >= 0 && n <= 16;
    });
    EXPECT_STREQ(text, "hello");
  }
  EXPECT_EQ(OpenFdCount(), before) << "no descriptor stays behind";
}

TEST_F(SocketTest, FailingCallGivesItsStatusAndNoReply) {
  ParcelPtr reply;
  EXPECT_EQ(Call(proxy_.get(), kFail, NoArgs, &reply), STATUS_PERMISSION_DENIED);
  EXPECT_EQ(reply, nullptr);
  // A request with a foreign interface token never reaches the service.
  KParcel* in = KParcel_create();
  // Writes the token by hand, where Call would have the request prepared for the proxy's own
  // class; 19 is the length of the name.
  KParcel_writeString(in, "korvane.test.IOther", 19);
  KParcel* out = nullptr;
  // The transaction takes the request even when it fails, so `in` is not deleted here.
  EXPECT_EQ(KIBinder_transact(proxy_.get(), kEchoInt, &in, &out, 0), STATUS_BAD_TYPE);
  EXPECT_EQ(out, nullptr);
}

TEST_F(SocketTest, OnewayReturnsWhileServiceIsBlockedAndRunsInOrder) {
  for (int32_t i = 0; i < 5; ++i) {
    ParcelPtr reply;
    ASSERT_EQ(Call(proxy_.get(), kBlockOneway, [&](KParcel* in) { KParcel_writeInt32(in, i); },
                   &reply, FLAG_ONEWAY),
              STATUS_OK);
  }
  // This two-way query is answered while the oneway calls are still held up, so they must not
  // block the service's other work.
  EXPECT_TRUE(OnewayOrder().empty()) << "calls returned before the service ran them";
  ParcelPtr reply;
  ASSERT_EQ(Call(proxy_.get(), kRelease, NoArgs, &reply), STATUS_OK);
  std::vector<int32_t> order;
  // Each poll replaces `order`, and the last snapshot is compared below. Stopping at five or more
  // lets an extra run show up as a mismatch.
  WaitUntil([&] {
    order = OnewayOrder();
    return order.size() >= 5;
  });
  EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

TEST_F(SocketTest, OversizedParcelIsRefusedBeforeItIsSent) {
  // 67,108,865 bytes, one more than 64 MiB, before anything else in the parcel is counted. The
  // size still fits the int32_t cast below.
  std::vector<int8_t> bytes((64u << 20) + 1);
  ParcelPtr reply;
  EXPECT_EQ(Call(proxy_.get(), kEchoBytes,
                 [&](KParcel* in) {
                   KParcel_writeByteArray(in, bytes.data(), static_cast<int32_t>(bytes.size()));
                 },
                 &reply),
            STATUS_FAILED_TRANSACTION);
  int32_t result = 0;
  EXPECT_EQ(CallEchoInt(proxy_.get(), 1, &result), STATUS_OK) << "the connection is still good";
}

TEST_F(SocketTest, ServiceSeesThePeerCredentials) {
  ParcelPtr reply;
  ASSERT_EQ(Call(proxy_.get(), kWhoCalls, NoArgs, &reply), STATUS_OK);
  // The values are read in the order the service wrote them, uid and then pid; -1 stays visible if
  // a read yields nothing.
  int32_t uid = -1, pid = -1;
  KParcel_readInt32(reply.get(), &uid);
  KParcel_readInt32(reply.get(), &pid);
  EXPECT_EQ(uid, static_cast<int32_t>(getuid()));
  EXPECT_EQ(pid, static_cast<int32_t>(getpid()));
}

TEST_F(SocketTest, DumpThroughTheProxy) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  unique_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const char* args[] = {"-a", "--verbose"};
  ASSERT_EQ(KIBinder_dump(proxy_.get(), write_end.get(), args, 2), STATUS_OK);
  // Our write end is closed before reading: while it stayed open, a dump that wrote nothing would
  // leave read() blocked instead of returning 0.
  write_end.reset();
  char buf[64] = {};
  ASSERT_GT(read(read_end.get(), buf, sizeof(buf) - 1), 0);
  EXPECT_STREQ(buf, "dump: -a --verbose");
}

TEST_F(SocketTest, ProxyAdoptsOnlyAMatchingClass) {
  KIBinder_Class* other = KIBinder_Class_define(
      "korvane.test.IOther", [](void* a) { return a; }, [](void*) {},
      [](KIBinder*, transaction_code_t, const KParcel*, KParcel*) -> binder_status_t {
        return STATUS_OK;
      });
  // proxy_ is still held, so this lookup yields that same proxy, which SetUp has already
  // associated. Another class is refused, while associating the same class again succeeds.
  Sp fresh(KServiceManager_checkService("echo"));
  EXPECT_FALSE(KIBinder_associateClass(fresh.get(), other));
  EXPECT_TRUE(KIBinder_associateClass(fresh.get(), EchoClass()));
}

TEST_F(SocketTest, CallsToAKilledProcessAreDeadObject) {
  EXPECT_TRUE(KIBinder_isAlive(proxy_.get()));
  world_.Kill(server_);
  int32_t result = 0;
  EXPECT_EQ(CallEchoInt(proxy_.get(), 1, &result), STATUS_DEAD_OBJECT);
  EXPECT_FALSE(KIBinder_isAlive(proxy_.get()));
  EXPECT_EQ(KIBinder_ping(proxy_.get()), STATUS_DEAD_OBJECT);
  ParcelPtr reply;
  // A oneway call waits for no reply, yet it too reports the dead process instead of STATUS_OK.
  EXPECT_EQ(Call(proxy_.get(), kBlockOneway, NoArgs, &reply, FLAG_ONEWAY), STATUS_DEAD_OBJECT);
  Sp again(KServiceManager_checkService("echo"));
  EXPECT_EQ(again.get(), nullptr) << "the manager drops a service whose process died";
}

TEST_F(SocketTest, StoppedDaemonLeavesHeldProxiesWorking) {
  // The daemon is needed for lookups only; calls on a held proxy go to the service without it.
  world_.StopDaemon();
  Sp gone(KServiceManager_checkService("echo"));
  EXPECT_EQ(gone.get(), nullptr);
  // The proxy already held still reaches the service.
  int32_t result = 0;
  EXPECT_EQ(CallEchoInt(proxy_.get(), 4, &result), STATUS_OK);
  EXPECT_EQ(result, 5);
}

// Many callers looking the service up, calling it and dropping their proxy
// at once: every call answers.
TEST_F(SocketTest, ConcurrentCallersAndProxyChurn) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  // With the fixture's reference gone, the shared proxy can really end and be made anew between
  // rounds; held, it would keep one proxy alive throughout.
  proxy_.reset();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it; the rest is captured by reference and stays valid
    // until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Sp proxy(KServiceManager_checkService("echo"));
        int32_t result = 0;
        // Each call sends a number of its own, as `i` stays below 1000: thread 3 in round 42 sends
        // 3042 and expects 3043. A reply that went to the wrong caller is therefore counted as
        // wrong.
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
}

}  // namespace
}  // namespace korvane::binder::testing
