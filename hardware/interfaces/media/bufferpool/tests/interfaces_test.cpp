// The five buffer pool interfaces, proxy to stub through the loopback
// transport: every method, the meta codes, the proxies' caches, the
// conversion of binders, default implementations and refused requests.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <ndk-testing/loopback.h>

#include "test_util.h"

namespace bufferpool_test {
namespace {

using ndk::ScopedKStatus;
using ndk::SharedRefBase;
using ndk::SpKIBinder;

// Answers connect with the sample ConnectionInfo plus the connection a test has stored in the
// field. The field may stay null, since the parcelable allows a missing connection.
class Accessor : public bp::BnAccessor {
 public:
  ScopedKStatus connect(const std::shared_ptr<bp::IObserver>& observer,
                        bp::IAccessor::ConnectionInfo* ret) override {
    sawNullObserver = observer == nullptr;
    *ret = FullConnectionInfo();
    // Has to follow the assignment above, which replaces the whole struct and would wipe a
    // connection set earlier.
    ret->connection = connection;
    return ScopedKStatus::ok();
  }
  std::shared_ptr<bp::IConnection> connection;
  bool sawNullObserver = false;
};

// Records what the service side saw, so that a test can compare it with what arrived at the proxy:
// the number of calls, the graphics buffer's id and the fence's descriptor number.
class Allocator : public bp::BnAllocator {
 public:
  ScopedKStatus getAllocatorType(bp::IAllocator::AllocatorType* ret) override {
    *ret = static_cast<bp::IAllocator::AllocatorType>(7);
    return ScopedKStatus::ok();
  }
  ScopedKStatus allocateGraphic(const bp::AllocationGraphicParam& param,
                                bp::IAllocator::AllocationResult* ret) override {
    // Counted before the size check, so a refused request counts too and a count of 0 means that
    // the method was never entered.
    ++allocations;
    if (param.width == 0) return ScopedKStatus::fromServiceSpecificErrorWithMessage(3, "no size");
    // The width serves as the buffer's id, not as its size: a width of 16 gives id 16 on a
    // graphics buffer of 4 by 2.
    ret->buffer = FullBuffer(param.width);
    lastBufferId = BufferId(*ret->buffer.hwbBuffer);
    ret->fence.set(kshmem_create_region("fence", 8));
    // Keeps the number only; the descriptor still belongs to ret->fence. AllocatorMethods later
    // uses the number to check that it was closed.
    lastFence = ret->fence.get();
    return ScopedKStatus::ok();
  }
  ScopedKStatus getWaitableObject(bp::WaitableObject* ret) override {
    // With giveWaitable off, the method still reports OK but leaves the descriptor at -1, which
    // makes writing the result fail after the status has been written.
    if (giveWaitable) ret->fd.set(kshmem_create_region("waitable", 8));
    return ScopedKStatus::ok();
  }
  int allocations = 0;
  uint64_t lastBufferId = 0;
  int lastFence = -1;
  bool giveWaitable = true;
};

// seqId tells the test which method ran and whether the accessor arrived: 1 for registerSender, 2
// for registerPassiveSender, 0 from either for a null accessor.
class ClientManager : public bp::BnClientManager {
 public:
  ScopedKStatus registerSender(const std::shared_ptr<bp::IAccessor>& accessor,
                               bp::IClientManager::Registration* ret) override {
    ret->seqId = accessor != nullptr ? 1 : 0;
    // The default is true, so false at the caller proves that the field was carried in the reply.
    ret->isNew = false;
    return ScopedKStatus::ok();
  }
  ScopedKStatus registerPassiveSender(const std::shared_ptr<bp::IAccessor>& accessor,
                                      bp::IClientManager::Registration* ret) override {
    ret->seqId = accessor != nullptr ? 2 : 0;  // isNew keeps its default
    return ScopedKStatus::ok();
  }
};

class Connection : public bp::BnConnection {
 public:
  ScopedKStatus fetch(const std::vector<bp::IConnection::FetchInfo>& infos,
                      std::vector<bp::IConnection::FetchResult>* ret) override {
    for (const auto& info : infos) {
      // The sign of the id picks the alternative: 5 comes back as a full buffer with id 5, -2 as a
      // failure holding -2.
      if (info.bufferId < 0) {
        ret->push_back(bp::IConnection::FetchResult::make<bp::IConnection::FetchResult::failure>(info.bufferId));
      } else {
        ret->push_back(bp::IConnection::FetchResult::make<bp::IConnection::FetchResult::buffer>(FullBuffer(info.bufferId)));
      }
    }
    return ScopedKStatus::ok();
  }
  ScopedKStatus sync() override {
    // Lets a test confirm that a connection obtained through another interface leads to this very
    // stub.
    ++syncs;
    return ScopedKStatus::ok();
  }
  ScopedKStatus getAllocator(std::shared_ptr<bp::IAllocator>* ret) override {
    *ret = SharedRefBase::make<Allocator>();  // reachable in process only
    return ScopedKStatus::ok();
  }
  int syncs = 0;
};

class Observer : public bp::BnObserver {
 public:
  ScopedKStatus onMessage(int64_t connectionId, int32_t msgId) override {
    // The test thread reads last while holding the same mutex, so it cannot see the pair half
    // written.
    std::lock_guard<std::mutex> guard(mutex);
    last = {connectionId, msgId};
    cv.notify_all();
    return ScopedKStatus::fromExceptionCode(EX_ILLEGAL_STATE);  // never reaches the caller
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::pair<int64_t, int32_t> last{0, 0};
};

class BufferPoolInterfaces : public ndk_testing::LoopbackTest {};

TEST_F(BufferPoolInterfaces, AccessorConnect) {
  auto connection = Serve<Connection>();
  auto accessor = Serve<Accessor>();
  accessor->connection = connection;
  auto proxy = Proxy<bp::IAccessor>(accessor);
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(proxy->isRemote());

  bp::IAccessor::ConnectionInfo info;
  // Passes a null observer on purpose: the argument is nullable, so the call must still reach the
  // implementation.
  ASSERT_TRUE(proxy->connect(nullptr, &info).isOk());
  EXPECT_TRUE(accessor->sawNullObserver);
  EXPECT_EQ(info.msgId, 9);
  EXPECT_EQ(info.toFmqDesc.handle.fds.size(), 1u);
  ASSERT_NE(info.connection, nullptr);
  // The connection travelled as a binder from the service's process, so the client holds a proxy
  // and not the stub. The sync below then has to raise the original stub's counter.
  EXPECT_TRUE(info.connection->isRemote());
  ASSERT_TRUE(info.connection->sync().isOk());
  EXPECT_EQ(connection->syncs, 1);
}

TEST_F(BufferPoolInterfaces, AllocatorMethods) {
  auto allocator = Serve<Allocator>();
  auto proxy = Proxy<bp::IAllocator>(allocator);

  bp::IAllocator::AllocatorType type{};
  ASSERT_TRUE(proxy->getAllocatorType(&type).isOk());
  EXPECT_EQ(static_cast<int32_t>(type), 7);

  bp::AllocationGraphicParam param;
  param.width = 16;
  bp::IAllocator::AllocationResult result;
  ASSERT_TRUE(proxy->allocateGraphic(param, &result).isOk());
  // The service copies the width of 16 into the id, so this checks the argument and the result in
  // one go.
  EXPECT_EQ(result.buffer.id, 16);
  ASSERT_TRUE(result.buffer.hwbBuffer.has_value());
  EXPECT_EQ(BufferId(*result.buffer.hwbBuffer), allocator->lastBufferId);
  EXPECT_GE(result.fence.get(), 0);
  // The dispatcher closed the service's descriptor after the reply.
  EXPECT_EQ(fcntl(allocator->lastFence, F_GETFD), -1);

  // A service error comes back as sent; the caller's result is untouched.
  param.width = 0;
  // A fresh result with a recognisable id of 99 shows whether the proxy writes to its output when
  // the service reports an error.
  bp::IAllocator::AllocationResult untouched;
  untouched.buffer.id = 99;
  ScopedKStatus failed = proxy->allocateGraphic(param, &untouched);
  EXPECT_EQ(failed.getExceptionCode(), EX_SERVICE_SPECIFIC);
  EXPECT_EQ(failed.getServiceSpecificError(), 3);
  EXPECT_EQ(untouched.buffer.id, 99);

  bp::WaitableObject waitable;
  ASSERT_TRUE(proxy->getWaitableObject(&waitable).isOk());
  EXPECT_GE(waitable.fd.get(), 0);
}

// A result that cannot be written fails the transaction; the caller never
// reads the OK header and partial value that were already in the reply.
TEST_F(BufferPoolInterfaces, UnwritableResultFailsTheTransaction) {
  auto allocator = Serve<Allocator>();
  allocator->giveWaitable = false;
  auto proxy = Proxy<bp::IAllocator>(allocator);
  bp::WaitableObject waitable;
  ScopedKStatus st = proxy->getWaitableObject(&waitable);
  // The exception is a failed transaction rather than a service error, and the status from the
  // failed write is kept: the missing descriptor shows as an unexpected null.
  EXPECT_EQ(st.getExceptionCode(), EX_TRANSACTION_FAILED);
  EXPECT_EQ(st.getStatus(), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(waitable.fd.get(), -1);
}

TEST_F(BufferPoolInterfaces, ClientManagerRegistrations) {
  auto manager = Serve<ClientManager>();
  auto accessor = Serve<Accessor>();
  auto proxy = Proxy<bp::IClientManager>(manager);
  // The accessor is passed as a proxy, so its binder goes back towards the process it came from; a
  // seqId of 1 shows that it arrived non-null.
  auto remoteAccessor = Proxy<bp::IAccessor>(accessor);

  bp::IClientManager::Registration reg;
  ASSERT_TRUE(proxy->registerSender(remoteAccessor, &reg).isOk());
  EXPECT_EQ(reg.seqId, 1);
  EXPECT_FALSE(reg.isNew);
  // reg is reused on purpose. The first call left isNew false, so true afterwards can only come
  // from the default that the service sent.
  ASSERT_TRUE(proxy->registerPassiveSender(nullptr, &reg).isOk());
  EXPECT_EQ(reg.seqId, 0);
  EXPECT_TRUE(reg.isNew);
}

TEST_F(BufferPoolInterfaces, ConnectionFetchAndUnavailableMethod) {
  auto connection = Serve<Connection>();
  auto proxy = Proxy<bp::IConnection>(connection);

  std::vector<bp::IConnection::FetchResult> results;
  // No requests is valid input and yields OK with no results, not an error.
  ASSERT_TRUE(proxy->fetch({}, &results).isOk());
  EXPECT_TRUE(results.empty());

  std::vector<bp::IConnection::FetchInfo> infos(2);
  infos[0].bufferId = 5;
  infos[1].bufferId = -2;
  ASSERT_TRUE(proxy->fetch(infos, &results).isOk());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].get<bp::IConnection::FetchResult::buffer>().id, 5);
  EXPECT_EQ(results[1].get<bp::IConnection::FetchResult::failure>(), -2);

  // Starts from a non-null object, so that the check below can tell an untouched output from one
  // reset to null.
  std::shared_ptr<bp::IAllocator> allocator = SharedRefBase::make<bp::IAllocatorDefault>();
  const auto before = allocator;
  ScopedKStatus st = proxy->getAllocator(&allocator);
  EXPECT_EQ(st.getStatus(), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(allocator, before);

  // Locally the same method works: fromBinder gives the stub itself.
  auto local = bp::IConnection::fromBinder(connection->asBinder());
  EXPECT_EQ(local.get(), connection.get());
  EXPECT_TRUE(local->getAllocator(&allocator).isOk());
}

TEST_F(BufferPoolInterfaces, OnewayObserver) {
  auto observer = Serve<Observer>();
  auto proxy = Proxy<bp::IObserver>(observer);
  // The call is oneway: OK says only that the message was sent, which is why the exception from
  // onMessage does not show here.
  EXPECT_TRUE(proxy->onMessage(42, 7).isOk());
  std::unique_lock<std::mutex> lock(observer->mutex);
  // The predicate covers a message handled before this thread took the lock, when the notification
  // has already passed, as well as spurious wakeups.
  observer->cv.wait(lock, [&] { return observer->last.second == 7; });
  EXPECT_EQ(observer->last.first, 42);
}

// Requests made by hand: meta codes, codes without a case and unreadable
// arguments.
using ndk_testing::Transact;

TEST_F(BufferPoolInterfaces, MetaCodesAndCodesWithoutACase) {
  std::vector<std::shared_ptr<ndk::ICInterface>> stubs = {
      Serve<Accessor>(), Serve<Allocator>(), Serve<ClientManager>(), Serve<Connection>(),
      Serve<Observer>()};
  // The highest code with a case in each stub, in the order of stubs above; the loop sends the
  // next one, so Allocator gets 4. Connection has 2 although it declares three methods, because
  // the third has no case.
  const uint32_t lastCodes[] = {1, 3, 2, 3, 1};
  for (size_t i = 0; i < stubs.size(); ++i) {
    SpKIBinder remote = Remote(stubs[i]);
    EXPECT_TRUE(KBinderTest_isVintfStable(stubs[i]->asBinder().get()));
    ndk::ScopedKParcel reply;
    ASSERT_EQ(Transact(remote, 0xFFFFFF, {}, &reply), STATUS_OK);
    // The first word is the OK status header, the second the interface version 2.
    EXPECT_EQ(Words(reply.get()), (std::vector<int32_t>{0, 2}));
    ASSERT_EQ(Transact(remote, 0xFFFFFE, {}, &reply), STATUS_OK);
    // Skips the four-byte status header, so that the read starts at the hash string.
    KParcel_setDataPosition(reply.get(), 4);
    std::string hash;
    ASSERT_EQ(ndk::readData(reply.get(), &hash), STATUS_OK);
    EXPECT_EQ(hash, "c12818c51418fbfc76f1b81eba6678d75cf526c1");
    EXPECT_EQ(Transact(remote, lastCodes[i] + 1, {}, &reply), STATUS_UNKNOWN_TRANSACTION) << i;
    // reply still held the hash answer before this call; a failed transaction must clear it rather
    // than leave old data behind.
    EXPECT_EQ(reply.get(), nullptr);
  }
  // The unavailable method's code has no case.
  ndk::ScopedKParcel reply;
  auto connection = Serve<Connection>();
  EXPECT_EQ(Transact(Remote(connection), 3, {}, &reply), STATUS_UNKNOWN_TRANSACTION);
}

TEST_F(BufferPoolInterfaces, UnreadableArgumentReachesNoImplementation) {
  auto allocator = Serve<Allocator>();
  ndk::ScopedKParcel reply;
  // The single word 0 is the null marker of a parameter that must not be null.
  EXPECT_EQ(Transact(Remote(allocator), 2, {0}, &reply), STATUS_UNEXPECTED_NULL);
  // Here the marker 1 says that the parameter is present, but its frame size of 3 is smaller than
  // the four-byte size word itself.
  EXPECT_EQ(Transact(Remote(allocator), 2, {1, 3}, &reply), STATUS_BAD_VALUE);
  EXPECT_EQ(allocator->allocations, 0);
}

// A binder whose class shares the descriptor but counts what reaches it:
// shows what the proxies send.
struct Counter {
  // Shared between the test and the transact callback, which is a plain function and has no object
  // of its own to keep state in.
  std::atomic<int> transactions{0};
  std::atomic<bool> fail{true};
};
Counter gCounter;

binder_status_t CountingTransact(KIBinder*, transaction_code_t code, const KParcel*, KParcel* out) {
  // Counts before deciding on failure, so refused requests are included in the totals that the
  // test compares.
  gCounter.transactions++;
  if (gCounter.fail) return STATUS_DEAD_OBJECT;
  ScopedKStatus ok;
  // The version request gets 2 and any other code gets the hash string, which is enough because
  // the proxy under test sends only those two requests.
  if (code == 0xFFFFFF) return ndk::writeReply(out, ok, int32_t{2});
  return ndk::writeReply(out, ok, std::string("c12818c51418fbfc76f1b81eba6678d75cf526c1"));
}

TEST_F(BufferPoolInterfaces, ProxyCachesAskOnceAndAgainAfterAFailure) {
  // Static, so the class is defined once per process. The binder carries a null user pointer, so
  // the create callback just passes it on and the destroy callback has nothing to free.
  static KIBinder_Class* const clazz = KIBinder_Class_define(
      bp::IConnection::descriptor, [](void* a) { return a; }, [](void*) {}, CountingTransact);
  // The binder is made inside the service process and the previous process is restored afterwards;
  // otherwise the view taken below would not be that of a remote peer.
  KBinderProcess previous = KBinderTest_enterProcess(service_);
  SpKIBinder counting(KIBinder_new(clazz, nullptr));
  KBinderTest_enterProcess(previous);
  SpKIBinder remote(KBinderTest_viewFrom(counting.get(), 0));
  ASSERT_TRUE(KIBinder_associateClass(remote.get(), clazz));
  auto proxy = SharedRefBase::make<bp::BpConnection>(remote);

  gCounter.transactions = 0;
  gCounter.fail = true;
  int32_t version = 0;
  std::string hash;
  EXPECT_FALSE(proxy->getInterfaceVersion(&version).isOk());
  EXPECT_FALSE(proxy->getInterfaceHash(&hash).isOk());
  // Both failed requests were sent, one for the version and one for the hash. Neither failure may
  // be cached, or the loop below would never get an answer.
  EXPECT_EQ(gCounter.transactions, 2);
  gCounter.fail = false;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(proxy->getInterfaceVersion(&version).isOk());
    ASSERT_TRUE(proxy->getInterfaceHash(&hash).isOk());
  }
  EXPECT_EQ(version, 2);
  EXPECT_EQ(hash, "c12818c51418fbfc76f1b81eba6678d75cf526c1");
  // Two failed requests plus one successful request for each value make 4; the second and third
  // rounds were answered from the proxy's caches.
  EXPECT_EQ(gCounter.transactions, 4);

  // The unavailable method sends nothing.
  std::shared_ptr<bp::IAllocator> allocator;
  EXPECT_EQ(proxy->getAllocator(&allocator).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(gCounter.transactions, 4);

  // Without the descriptor fallback a local binder of another class with
  // the same descriptor is no IConnection.
  EXPECT_EQ(bp::IConnection::fromBinder(counting), nullptr);
}

TEST_F(BufferPoolInterfaces, ClientManagerParcelFunctions) {
  auto manager = Serve<ClientManager>();
  ndk::ScopedKParcel p = NewParcel();
  ASSERT_EQ(bp::IClientManager::writeToParcel(p.get(), manager), STATUS_OK);
  ASSERT_EQ(bp::IClientManager::writeToParcel(p.get(), nullptr), STATUS_OK);
  // Rewinds to the start, so that the two reads meet the stub and the null in the order they were
  // written.
  KParcel_setDataPosition(p.get(), 0);
  std::shared_ptr<bp::IClientManager> got;
  ASSERT_EQ(bp::IClientManager::readFromParcel(p.get(), &got), STATUS_OK);
  EXPECT_EQ(got.get(), manager.get());  // this process's own stub
  ASSERT_EQ(bp::IClientManager::readFromParcel(p.get(), &got), STATUS_OK);
  EXPECT_EQ(got, nullptr);

  // Another interface's binder is not a client manager; a failed read
  // leaves the instance alone.
  auto accessor = Serve<Accessor>();
  // Checked for the local stub and then for its remote view, because the descriptor has to be
  // compared in both cases.
  EXPECT_EQ(bp::IClientManager::fromBinder(accessor->asBinder()), nullptr);
  EXPECT_EQ(bp::IClientManager::fromBinder(Remote(accessor)), nullptr);
  got = manager;
  // A lone integer where a binder object is expected makes the read fail.
  ndk::ScopedKParcel junk = FromWords({1});
  EXPECT_NE(bp::IClientManager::readFromParcel(junk.get(), &got), STATUS_OK);
  EXPECT_EQ(got.get(), manager.get());
}

TEST(BufferPoolDefaults, AnswerUnknownTransaction) {
  auto allocator = SharedRefBase::make<bp::IAllocatorDefault>();
  bp::IAllocator::AllocationResult result;
  EXPECT_EQ(allocator->allocateGraphic({}, &result).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  // Both outputs begin with values that the defaults do not return, so the checks below prove that
  // they were written.
  int32_t version = -1;
  std::string hash = "x";
  EXPECT_TRUE(allocator->getInterfaceVersion(&version).isOk());
  EXPECT_TRUE(allocator->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(version, 0);
  EXPECT_EQ(hash, "");
  EXPECT_FALSE(allocator->asBinder());
  EXPECT_FALSE(allocator->isRemote());
  auto observer = SharedRefBase::make<bp::IObserverDefault>();
  EXPECT_EQ(observer->onMessage(1, 2).getStatus(), STATUS_UNKNOWN_TRANSACTION);
}

// A stub's binder dies with its last reference; the next asBinder makes a
// new one and the stub lives on.
TEST(BufferPoolStub, BinderIsMadeAgainAfterItDied) {
  auto observer = SharedRefBase::make<Observer>();
  SpKIBinder first = observer->asBinder();
  EXPECT_EQ(observer->asBinder(), first);  // the same while someone holds it
  // Drops the only strong reference to the binder; the stub itself does not keep its binder alive.
  first = SpKIBinder();
  SpKIBinder fresh = observer->asBinder();
  EXPECT_TRUE(fresh);
  // The new binder must lead back to the same stub object and not to a proxy or a copy.
  EXPECT_EQ(bp::IObserver::fromBinder(fresh).get(), observer.get());
}

}  // namespace
}  // namespace bufferpool_test
