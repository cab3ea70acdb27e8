// The ten codec interfaces, proxy to stub through the loopback transport:
// the store creates a component, work is queued and comes back through the
// listener; every method with its values; meta codes, names, unavailable
// codes, refused requests and the descriptors of every path.
#include <fcntl.h>

#include <functional>

#include <gtest/gtest.h>

#include <ndk-testing/levels.h>
#include <ndk-testing/loopback.h>

#include "codec_services.h"

namespace codec_test {
namespace {

using ndk::SpKIBinder;
using ndk_testing::Transact;
using NativeHandle = ::ifgen::korvane::hardware::common::NativeHandle;

// The hash that all ten interfaces must report, to a hand-made meta request as well as through a
// proxy.
constexpr const char* kHash = "2f7448ba8211c5cd1de7bd6c17fe7c5fd034ebbe";

// LoopbackTest supplies the helpers used below: Serve gives an implementation living in the
// service process, Proxy a client's typed proxy for it, and Remote the client's bare binder. Tests
// call through the proxy and then read the implementation's fields directly.
class CodecInterfaces : public ndk_testing::LoopbackTest {};

// Follows a whole session: list, create, start, queue, work done, stop, release. The component is
// a binder returned by one call, and the listener is a binder passed as an argument and later
// called in the other direction.
TEST_F(CodecInterfaces, StoreCreatesComponentWorkComesBackThroughTheListener) {
  auto store = Serve<Store>();
  auto proxy = Proxy<c2::IComponentStore>(store);
  ASSERT_NE(proxy, nullptr);
  auto listener = SharedRefBase::make<Listener>();  // the client's own

  std::vector<c2::IComponentStore::ComponentTraits> traits;
  ASSERT_TRUE(proxy->listComponents(&traits).isOk());
  ASSERT_EQ(traits.size(), 1u);
  EXPECT_EQ(traits[0].aliases, std::vector<std::string>{""});  // an empty string, not a null one

  std::shared_ptr<c2::IComponent> component;
  ASSERT_TRUE(proxy->createComponent(traits[0].name, listener, nullptr, &component).isOk());
  ASSERT_NE(component, nullptr);
  // Shows that a proxy came back and not the implementation, which lives in the same real process.
  EXPECT_TRUE(component->isRemote());
  EXPECT_TRUE(store->sawListener);
  // The null client manager arrived as null and did not fail the call.
  EXPECT_FALSE(store->sawPool);
  ASSERT_TRUE(component->start().isOk());

  c2::WorkBundle bundle = Bundle(2);
  // Three different values, so that swapped ordinal fields would show.
  bundle.works[0].input.ordinal = {33, 34, 35};
  ASSERT_TRUE(component->queue(bundle).isOk());
  // onWorkDone is one-way: queue may return before it has run, so the listener's fields may be
  // read only after this.
  listener->await("onWorkDone");
  EXPECT_EQ(listener->doneWorks, 2u);
  EXPECT_EQ(listener->lastOrdinal, (c2::WorkOrdinal{33, 34, 35}));
  // No wait is needed: Component::queue records itself before it calls the listener.
  EXPECT_TRUE(store->component->saw("queue"));

  ASSERT_TRUE(component->stop().isOk());
  ASSERT_TRUE(component->release().isOk());
}

// Calls each method that the proxy sends, checking values in both directions, and ends by
// comparing the full order of arrival.
TEST_F(CodecInterfaces, ComponentMethods) {
  auto configurable = Serve<Configurable>();
  auto intf = Serve<ComponentInterface>();
  auto sink = Serve<InputSink>();
  auto connection = Serve<Connection>();
  auto surface = Serve<InputSurface>();
  // Without a listener, queue below is recorded and nothing is sent back.
  auto impl = Serve<Component>(nullptr);
  // These served objects are what the getters return; each must reach the client as a proxy that
  // can be called.
  impl->configurable = configurable;
  impl->intf = intf;
  intf->configurable = configurable;
  impl->sink = sink;
  impl->connection = connection;
  auto proxy = Proxy<c2::IComponent>(impl);

  NativeHandle tunnel;
  ASSERT_TRUE(proxy->configureVideoTunnel(6, &tunnel).isOk());
  // The implementation answers with two descriptors and the id it was given as the single int.
  EXPECT_EQ(tunnel.fds.size(), 2u);
  EXPECT_EQ(tunnel.ints, std::vector<int32_t>{6});

  // Both allocators absent travel as two 0 markers and arrive absent.
  c2::IComponent::BlockPoolAllocator allocator;
  allocator.allocatorId = 1;
  c2::IComponent::BlockPool pool;
  ASSERT_TRUE(proxy->createBlockPool(allocator, &pool).isOk());
  EXPECT_EQ(impl->sawAllocators, 0);
  // 100 more than the allocatorId of 1.
  EXPECT_EQ(pool.blockPoolId, 101);
  ASSERT_NE(pool.configurable, nullptr);
  int32_t id = 0;
  // Calling through the interface inside the returned BlockPool shows that its binder works, not
  // merely that it is non-null.
  ASSERT_TRUE(pool.configurable->getId(&id).isOk());
  EXPECT_EQ(id, 42);
  // Second round with both allocators present. The first carries a descriptor and an interface,
  // the second a descriptor alone with its interface left unset.
  allocator.gbAllocator = c2::IComponent::GbAllocator();
  allocator.gbAllocator->waitableFd.set(kshmem_create_region("waitable", 8));
  allocator.gbAllocator->igba = Proxy<c2::IGraphicBufferAllocator>(Serve<GraphicAllocator>());
  allocator.pooledGbAllocator = c2::IComponent::PooledGbAllocator();
  allocator.pooledGbAllocator->waitableFd.set(kshmem_create_region("pooled", 8));
  ASSERT_TRUE(proxy->createBlockPool(allocator, &pool).isOk());
  // 1 for gbAllocator plus 2 for pooledGbAllocator.
  EXPECT_EQ(impl->sawAllocators, 3);

  // A negative id shows that the sign survives the 64-bit trip.
  ASSERT_TRUE(proxy->destroyBlockPool(-9).isOk());
  EXPECT_EQ(impl->lastPool, -9);
  ASSERT_TRUE(proxy->drain(true).isOk());
  EXPECT_TRUE(impl->drainedWithEos);

  c2::WorkBundle flushed;
  ASSERT_TRUE(proxy->flush(&flushed).isOk());
  ASSERT_EQ(flushed.works.size(), 2u);
  // The implementation returns Bundle(1), whose first work is SampleWork(1); comparing the written
  // words covers the nested fields in one check.
  EXPECT_EQ(WordsOf(flushed.works[0]), WordsOf(SampleWork(1)));
  ASSERT_EQ(flushed.baseBlocks.size(), 3u);
  // The three base blocks are checked one by one, since each uses another alternative of the union
  // and must arrive under its own tag, in order.
  EXPECT_EQ(flushed.baseBlocks[0].get<c2::BaseBlock::nativeBlock>().fds.size(), 1u);
  EXPECT_TRUE(flushed.baseBlocks[1].get<c2::BaseBlock::hwbBlock>());
  EXPECT_EQ(flushed.baseBlocks[2].get<c2::BaseBlock::pooledBlock>(), StatusMessage());

  std::shared_ptr<c2::IComponentInterface> gotIntf;
  ASSERT_TRUE(proxy->getInterface(&gotIntf).isOk());
  ASSERT_NE(gotIntf, nullptr);
  std::shared_ptr<c2::IConfigurable> gotConfigurable;
  ASSERT_TRUE(gotIntf->getConfigurable(&gotConfigurable).isOk());
  EXPECT_NE(gotConfigurable, nullptr);

  ASSERT_TRUE(proxy->queue(Bundle(1)).isOk());
  // These four share one signature, so pointers to members call them in turn. The order of this
  // list is also their order in expected below.
  for (auto call : {&c2::IComponent::release, &c2::IComponent::reset, &c2::IComponent::start,
                    &c2::IComponent::stop}) {
    ASSERT_TRUE(((*proxy).*call)().isOk());
  }

  // A null surface reaches the implementation as null; so does the null
  // connection it gives back.
  std::shared_ptr<c2::IInputSurfaceConnection> gotConnection = Proxy<c2::IInputSurfaceConnection>(connection);
  // gotConnection starts out non-null, so finding null afterwards proves that the reply overwrote
  // it.
  ASSERT_TRUE(proxy->connectToInputSurface(nullptr, &gotConnection).isOk());
  EXPECT_FALSE(impl->sawSurface);
  EXPECT_EQ(gotConnection, nullptr);
  ASSERT_TRUE(proxy->connectToInputSurface(Proxy<c2::IInputSurface>(surface), &gotConnection).isOk());
  EXPECT_TRUE(impl->sawSurface);
  ASSERT_NE(gotConnection, nullptr);
  // The call must arrive at the very Connection that was set on impl.
  ASSERT_TRUE(gotConnection->disconnect().isOk());
  EXPECT_TRUE(connection->saw("disconnect"));

  std::shared_ptr<c2::IInputSink> gotSink;
  ASSERT_TRUE(proxy->asInputSink(&gotSink).isOk());
  ASSERT_NE(gotSink, nullptr);
  // Two works even with no descriptors in them: Bundle's argument changes the handles, not the
  // number of works.
  ASSERT_TRUE(gotSink->queue(Bundle(0)).isOk());
  EXPECT_EQ(sink->works, 2u);

  // In order of arrival. createBlockPool and connectToInputSurface appear twice because each was
  // called with and without its optional part. A call added above needs its name added here.
  const char* expected[] = {"configureVideoTunnel", "createBlockPool", "createBlockPool", "destroyBlockPool",
                            "drain", "flush", "getInterface", "queue", "release", "reset", "start", "stop",
                            "connectToInputSurface", "connectToInputSurface", "asInputSink"};
  // Comparing the whole list also catches calls that should not have arrived.
  EXPECT_EQ(impl->calls, std::vector<std::string>(std::begin(expected), std::end(expected)));
}

// Gives the store something to return for each getter except the client manager, then checks the
// results, the null ones included.
TEST_F(CodecInterfaces, StoreMethods) {
  auto store = Serve<Store>();
  store->intf = Serve<ComponentInterface>();
  store->configurable = Serve<Configurable>();
  store->surface = Serve<InputSurface>();
  auto proxy = Proxy<c2::IComponentStore>(store);

  ASSERT_TRUE(proxy->copyBuffer(SampleBuffer(1), SampleBuffer(2)).isOk());
  // Two blocks from each buffer; the arguments 1 and 2 are descriptor counts and do not matter
  // here.
  EXPECT_EQ(store->copiedBlocks, 4u);

  // Starts as a real object so that the null in the reply is seen to replace it.
  std::shared_ptr<c2::IComponent> component = SharedRefBase::make<c2::IComponentDefault>();
  // An unknown name is no error for this store: the status is OK and the component null.
  ASSERT_TRUE(proxy->createComponent("c2.unknown", nullptr, nullptr, &component).isOk());
  EXPECT_EQ(component, nullptr);
  EXPECT_EQ(store->lastName, "c2.unknown");

  std::shared_ptr<c2::IComponentInterface> intf;
  ASSERT_TRUE(proxy->createInterface("c2.x", &intf).isOk());
  EXPECT_NE(intf, nullptr);
  std::shared_ptr<c2::IConfigurable> configurable;
  ASSERT_TRUE(proxy->getConfigurable(&configurable).isOk());
  std::string name;
  // Goes one step beyond the non-null check and calls the object the store handed out.
  ASSERT_TRUE(configurable->getName(&name).isOk());
  EXPECT_EQ(name, "c2.sample.configurable");

  // The client manager travels through the buffer pool library's functions.
  std::shared_ptr<bp::IClientManager> gotManager;
  ASSERT_TRUE(proxy->getPoolClientManager(&gotManager).isOk());
  // store->pool was never set, so null is the right answer and must be readable as one.
  EXPECT_EQ(gotManager, nullptr);

  // Starts with one element: an empty result proves that the old content was replaced, not
  // appended to.
  std::vector<c2::StructDescriptor> structs = {c2::StructDescriptor()};
  ASSERT_TRUE(proxy->getStructDescriptors({}, &structs).isOk());
  EXPECT_TRUE(structs.empty());
  ASSERT_TRUE(proxy->getStructDescriptors({7, 8}, &structs).isOk());
  ASSERT_EQ(structs.size(), 2u);
  // The second index asked for was 8, which the store uses as the type.
  EXPECT_EQ(structs[1].type, 8);
  EXPECT_EQ(structs[1].fields[0], FieldDesc());

  std::shared_ptr<c2::IInputSurface> surface;
  ASSERT_TRUE(proxy->createInputSurface(&surface).isOk());
  EXPECT_NE(surface, nullptr);
}

TEST_F(CodecInterfaces, ClientManagerArgumentArrives) {
  auto store = Serve<Store>();
  auto proxy = Proxy<c2::IComponentStore>(store);
  // A client manager stub of the buffer pool library, served by the client.
  class Manager : public bp::BnClientManager {
    // Neither method runs in this test; they are here because the stub class leaves them pure.
    // What matters is that the binder arrives.
    ScopedKStatus registerSender(const std::shared_ptr<bp::IAccessor>&, bp::IClientManager::Registration*) override {
      return {};
    }
    ScopedKStatus registerPassiveSender(const std::shared_ptr<bp::IAccessor>&,
                                        bp::IClientManager::Registration*) override {
      return {};
    }
  };
  // Made directly and not through Serve, so it belongs to the client and is passed to the service
  // as an argument.
  auto manager = SharedRefBase::make<Manager>();
  std::shared_ptr<c2::IComponent> component;
  ASSERT_TRUE(proxy->createComponent("c2.sample.decoder", nullptr, manager, &component).isOk());
  EXPECT_TRUE(store->sawPool);
  // The two neighbouring interface arguments must not be mixed up: the null listener stays null
  // while the manager arrives.
  EXPECT_FALSE(store->sawListener);
}

// Each result repeats something of the request, so one round trip checks the writing and reading
// of both directions.
TEST_F(CodecInterfaces, ConfigurableMethods) {
  auto impl = Serve<Configurable>();
  auto proxy = Proxy<c2::IConfigurable>(impl);

  c2::IConfigurable::ConfigResult config;
  ASSERT_TRUE(proxy->config(P({1, 2}), true, &config).isOk());
  EXPECT_EQ(config.params, P({1, 2}));
  EXPECT_EQ(config.failures, std::vector<c2::SettingResult>{Setting()});
  // Status 1 stands for the mayBlock flag, which was true.
  EXPECT_EQ(config.status, St(1));

  int32_t id = 0;
  ASSERT_TRUE(proxy->getId(&id).isOk());
  EXPECT_EQ(id, 42);
  std::string name;
  ASSERT_TRUE(proxy->getName(&name).isOk());
  EXPECT_EQ(name, "c2.sample.configurable");

  c2::IConfigurable::QueryResult query;
  ASSERT_TRUE(proxy->query({3, 4}, false, &query).isOk());
  EXPECT_EQ(query.params, P({3, 4}));

  std::vector<c2::ParamDescriptor> params = {ParamDesc()};
  // With count 0 the implementation adds nothing, and the element placed in params beforehand must
  // be gone.
  ASSERT_TRUE(proxy->querySupportedParams(10, 0, &params).isOk());
  EXPECT_TRUE(params.empty());
  ASSERT_TRUE(proxy->querySupportedParams(10, 2, &params).isOk());
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[1].index, 11);  // the two int32 arrive in order

  c2::IConfigurable::QuerySupportedValuesResult values;
  // One query for field index 6 with type 2: the type returns as the status and the index as the
  // value.
  ASSERT_TRUE(proxy->querySupportedValues({{Field(6), 2}}, true, &values).isOk());
  ASSERT_EQ(values.values.size(), 1u);
  EXPECT_EQ(values.values[0].status, St(2));
  EXPECT_EQ(values.values[0].values.get<c2::FieldSupportedValues::values>(), std::vector<int64_t>{6});
}

// The graphic allocator returns real buffers and descriptors, the pooled one an id and no fence.
TEST_F(CodecInterfaces, AllocatorMethods) {
  auto graphic = Serve<GraphicAllocator>();
  auto proxy = Proxy<c2::IGraphicBufferAllocator>(graphic);
  c2::IGraphicBufferAllocator::Allocation allocation;
  // The buffer is made 16 wide from this description, so the width read back below shows that the
  // argument and the buffer both travelled.
  ASSERT_TRUE(proxy->allocate({16, 8, 1, 0}, &allocation).isOk());
  ASSERT_TRUE(allocation.buffer);
  KHardwareBuffer_Desc desc{};
  KHardwareBuffer_describe(allocation.buffer.get(), &desc);
  EXPECT_EQ(desc.width, 16u);
  // A descriptor usable by the receiver is 0 or more; -1 would mean none came.
  EXPECT_GE(allocation.fence.get(), 0);
  bool ok = false;
  // The implementation answers true for id 5 alone, so ok also confirms the argument.
  ASSERT_TRUE(proxy->deallocate(5, &ok).isOk());
  EXPECT_TRUE(ok);
  ndk::ScopedFileDescriptor waitable;
  ASSERT_TRUE(proxy->getWaitableFd(&waitable).isOk());
  EXPECT_GE(waitable.get(), 0);

  auto pooled = Serve<PooledAllocator>();
  auto pooledProxy = Proxy<c2::IPooledGraphicBufferAllocator>(pooled);
  c2::IPooledGraphicBufferAllocator::Allocation pooledAllocation;
  ASSERT_TRUE(pooledProxy->allocate({1, 1, 77, 0}, &pooledAllocation).isOk());
  // The pooled allocator returns the format, third in the description, as the buffer id.
  EXPECT_EQ(pooledAllocation.bufferId, 77);
  // A missing fence is allowed here, unlike the missing descriptor of getWaitableFd in the next
  // test.
  EXPECT_EQ(pooledAllocation.fence.get(), -1);
  ASSERT_TRUE(pooledProxy->deallocate(3, &ok).isOk());
  EXPECT_TRUE(ok);
}

// The implementation answers OK but leaves out a value the reply must hold, so the failure arises
// while the stub writes the reply and reaches the client as a transport status, not as a
// service-specific error.
TEST_F(CodecInterfaces, UnsendableResultsFailAfterTheImplementationRan) {
  auto graphic = Serve<GraphicAllocator>();
  auto proxy = Proxy<c2::IGraphicBufferAllocator>(graphic);
  graphic->giveBuffer = false;  // OK without a buffer: the Allocation cannot be written
  c2::IGraphicBufferAllocator::Allocation allocation;
  EXPECT_EQ(proxy->allocate({}, &allocation).getStatus(), STATUS_BAD_VALUE);
  // The refusal came after the call, not before it.
  EXPECT_TRUE(graphic->saw("allocate"));
  graphic->giveFd = false;  // OK with -1 for a non-null descriptor
  ndk::ScopedFileDescriptor waitable;
  // A missing descriptor gives another status than the missing buffer above; the test fixes both.
  EXPECT_EQ(proxy->getWaitableFd(&waitable).getStatus(), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(waitable.get(), -1);

  auto surface = Serve<InputSurface>();
  surface->giveWindow = false;
  ::ifgen::korvane::hardware::NativeWindow window;
  // A window that was never set is refused with the same status as the missing buffer.
  EXPECT_EQ(Proxy<c2::IInputSurface>(surface)->getSurface(&window).getStatus(), STATUS_BAD_VALUE);
}

TEST_F(CodecInterfaces, SurfaceSinkAndConnection) {
  auto surface = Serve<InputSurface>();
  surface->configurable = Serve<Configurable>();
  surface->connection = Serve<Connection>();
  auto proxy = Proxy<c2::IInputSurface>(surface);

  ::ifgen::korvane::hardware::NativeWindow window;
  ASSERT_TRUE(proxy->getSurface(&window).isOk());
  ASSERT_TRUE(window);
  // The id identifies the window across the parcel, where the two pointers need not be equal.
  EXPECT_EQ(KNativeWindow_getId(window.get()), surface->windowId);

  std::shared_ptr<c2::IConfigurable> configurable;
  ASSERT_TRUE(proxy->getConfigurable(&configurable).isOk());
  EXPECT_NE(configurable, nullptr);
  // Asked again into the same variable: null must replace the proxy that the first call left
  // there.
  surface->configurable = nullptr;
  ASSERT_TRUE(proxy->getConfigurable(&configurable).isOk());
  EXPECT_EQ(configurable, nullptr);

  std::shared_ptr<c2::IInputSurfaceConnection> connection;
  // A null sink must arrive as null, and the connection set on the surface must then not be
  // returned.
  ASSERT_TRUE(proxy->connect(nullptr, &connection).isOk());
  EXPECT_FALSE(surface->sawSink);
  EXPECT_EQ(connection, nullptr);
  ASSERT_TRUE(proxy->connect(Proxy<c2::IInputSink>(Serve<InputSink>()), &connection).isOk());
  EXPECT_TRUE(surface->sawSink);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->signalEndOfStream().isOk());
  // Starts true so that a false afterwards can only have come from the reply.
  bool notifies = true;
  ASSERT_TRUE(connection->notifiesInputBufferDoneToClient(&notifies).isOk());
  EXPECT_FALSE(notifies);  // the implementation left it: the stub's false

  // An input sink's reply holds the OK status header alone.
  auto sink = Serve<InputSink>();
  // Builds the request by hand so that the raw reply can be examined, which the proxy would hide.
  ndk::ScopedKParcel request = NewParcel();
  c2::WorkBundle plain;  // words alone: no descriptors
  plain.works.push_back(SampleWork(0));
  // Transact takes plain words, so the bundle must hold no descriptors: hence SampleWork(0) and no
  // base blocks.
  ASSERT_EQ(ndk::writeData(request.get(), plain), STATUS_OK);
  std::vector<int32_t> words = Words(request.get());
  ndk::ScopedKParcel reply;
  ASSERT_EQ(Transact(Remote(sink), c2::IInputSink::TRANSACTION_queue, words, &reply), STATUS_OK);
  KStatus* header = nullptr;
  ASSERT_EQ(KParcel_readStatusHeader(reply.get(), &header), STATUS_OK);
  EXPECT_TRUE(ndk::ScopedKStatus(header).isOk());
  // After the header the reader stands at the end of the reply: a method without results adds
  // nothing.
  EXPECT_EQ(KParcel_getDataPosition(reply.get()), KParcel_getDataSize(reply.get()));
}

// The proxy reports OK as soon as the call is sent, so the results are checked on the
// implementation after waiting.
TEST_F(CodecInterfaces, ListenerCallsAreOneWay) {
  auto listener = Serve<Listener>();
  auto proxy = Proxy<c2::IComponentListener>(listener);
  ASSERT_TRUE(proxy->onError(St(3), 4).isOk());
  ASSERT_TRUE(proxy->onFramesRendered({{1, 2, 3}, {4, 5, 6}}).isOk());
  ASSERT_TRUE(proxy->onInputBuffersReleased({{1, 2}}).isOk());
  ASSERT_TRUE(proxy->onTripped({Setting(), Setting(), Setting()}).isOk());
  // The implementation's error stays with it.
  ASSERT_TRUE(proxy->onWorkDone(Bundle(1, false)).isOk());
  // Waiting for the last call is enough: one-way calls to one binder are delivered in order, so
  // the four before it are done too.
  listener->await("onWorkDone");
  EXPECT_EQ(listener->calls, (std::vector<std::string>{"onError", "onFramesRendered", "onInputBuffersReleased",
                                                       "onTripped", "onWorkDone"}));  // in order
  // The sum of status 3 and error code 4, which shows that both arguments arrived.
  EXPECT_EQ(listener->lastError, 7);
  EXPECT_EQ(listener->rendered, 2u);
  EXPECT_EQ(listener->released, 1u);
  EXPECT_EQ(listener->tripped, 3u);
  // Rebuilds the same sample and compares words, which checks the whole bundle and not just its
  // size.
  EXPECT_EQ(listener->done[0], WordsOf(Bundle(1, false)));
}

// Both implementations fill their results before returning the error. The client must get the
// error code and find its own variables as they were.
TEST_F(CodecInterfaces, ErrorStatusLeavesResultsAlone) {
  auto component = Serve<Component>(nullptr);
  auto configurable = Serve<Configurable>();
  component->failure = 5;
  configurable->failure = 6;
  auto proxy = Proxy<c2::IComponent>(component);
  // Holds content beforehand, and differs from the Bundle(1) that the implementation fills in, so
  // either clearing or overwriting would show.
  c2::WorkBundle flushed = Bundle(0, false);
  const std::vector<int32_t> before = WordsOf(flushed);
  ScopedKStatus st = proxy->flush(&flushed);
  EXPECT_EQ(st.getExceptionCode(), EX_SERVICE_SPECIFIC);
  EXPECT_EQ(st.getServiceSpecificError(), 5);
  EXPECT_EQ(WordsOf(flushed), before);

  int32_t id = -3;
  st = Proxy<c2::IConfigurable>(configurable)->getId(&id);
  EXPECT_EQ(st.getServiceSpecificError(), 6);
  // The implementation had set 42; the caller's -3 must remain.
  EXPECT_EQ(id, -3);
}

// A binder whose class shares IComponent's descriptor and counts what
// reaches it: shows what the proxy sends.
std::atomic<int> gTransactions{0};

// Puts a counting binder behind a real IComponent proxy. Refused methods must leave the counter at
// 0, then one available method must raise it to 1.
TEST_F(CodecInterfaces, UnavailableMethodsSendNothing) {
  // Static, so the class is defined once for the process. The binder has no user data: creation
  // passes its null argument through and destruction has nothing to free.
  static KIBinder_Class* const clazz = KIBinder_Class_define(
      c2::IComponent::descriptor, [](void* a) { return a; }, [](void*) {},
      [](KIBinder*, transaction_code_t, const KParcel*, KParcel* out) {
        gTransactions++;
        ScopedKStatus ok;
        // Answers whatever code arrives with an OK header, so a method without results succeeds
        // through this binder.
        return ndk::writeReply(out, ok);
      });
  // The binder must be created inside the service process to count as remote for the client; the
  // previous process is restored straight after.
  KBinderProcess previous = KBinderTest_enterProcess(service_);
  SpKIBinder counting(KIBinder_new(clazz, nullptr));
  KBinderTest_enterProcess(previous);
  SpKIBinder remote(KBinderTest_viewFrom(counting.get(), 0));
  // Gives the client's view the class that carries IComponent's descriptor, the one the proxy
  // calls under.
  ASSERT_TRUE(KIBinder_associateClass(remote.get(), clazz));
  // Built directly on the binder, as there is no served implementation for Proxy to wrap.
  auto proxy = SharedRefBase::make<c2::BpComponent>(remote);

  // Both flags start true, so a result cleared by the refused call would show.
  c2::IComponent::BatchingSupport support{true, true};
  EXPECT_EQ(proxy->configureBatching(c2::BatchingConfig(), &support).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(proxy->configureVideoSink(NativeHandle()).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(gTransactions, 0);
  EXPECT_TRUE(support.inputSupported && support.outputSupported);
  ASSERT_TRUE(proxy->stop().isOk());  // an available one does go out
  // Proves that the counter works; without this the 0 above would say little.
  EXPECT_EQ(gTransactions, 1);

  // Sent by hand, the two codes find no case at a stub.
  auto impl = Serve<Component>(nullptr);
  // configureBatching and configureVideoSink are the 14th and 15th methods, and codes count from
  // 1.
  for (uint32_t code : {14u, 15u}) {
    ndk::ScopedKParcel reply;
    EXPECT_EQ(Transact(Remote(impl), code, {}, &reply), STATUS_UNKNOWN_TRANSACTION);
  }
  EXPECT_TRUE(impl->calls.empty());
  // Locally the methods are there.
  EXPECT_TRUE(impl->configureBatching({}, &support).isOk());
}

// One interface for the table below: a served stub and its method names in code order, so names[i]
// belongs to code i + 1.
struct Family {
  std::shared_ptr<ndk::ICInterface> stub;
  std::vector<const char*> names;
};

// Runs the same checks over all ten interfaces. The names must stay in transaction order, because
// both the name lookup and the first code without a case are worked out from their positions.
TEST_F(CodecInterfaces, MetaCodesNamesAndCodesWithoutACase) {
  const Family families[] = {
      {Serve<Component>(nullptr),
       {"configureVideoTunnel", "createBlockPool", "destroyBlockPool", "drain", "flush", "getInterface", "queue",
        "release", "reset", "start", "stop", "connectToInputSurface", "asInputSink", "configureBatching",
        "configureVideoSink"}},
      {Serve<ComponentInterface>(), {"getConfigurable"}},
      {Serve<Listener>(), {"onError", "onFramesRendered", "onInputBuffersReleased", "onTripped", "onWorkDone"}},
      {Serve<Store>(),
       {"copyBuffer", "createComponent", "createInterface", "getConfigurable", "getPoolClientManager",
        "getStructDescriptors", "listComponents", "createInputSurface"}},
      {Serve<Configurable>(), {"config", "getId", "getName", "query", "querySupportedParams", "querySupportedValues"}},
      {Serve<GraphicAllocator>(), {"allocate", "deallocate", "getWaitableFd"}},
      {Serve<PooledAllocator>(), {"allocate", "deallocate"}},
      {Serve<InputSink>(), {"queue"}},
      {Serve<InputSurface>(), {"getSurface", "getConfigurable", "connect"}},
      {Serve<Connection>(), {"disconnect", "signalEndOfStream", "notifiesInputBufferDoneToClient"}},
  };
  for (const Family& f : families) {
    SpKIBinder local = f.stub->asBinder();
    const KIBinder_Class* clazz = KIBinder_getClass(local.get());
    const std::string descriptor = KIBinder_Class_getDescriptor(clazz);
    SCOPED_TRACE(descriptor);
    // rfind with position 0 tries a match at the start alone, so this tests for the prefix.
    EXPECT_EQ(descriptor.rfind("korvane.hardware.media.c2.I", 0), 0u);
    EXPECT_TRUE(KBinderTest_isVintfStable(local.get()));
    EXPECT_EQ(KBinderTest_shellCommand(local.get(), -1, -1, -1, nullptr, 0), STATUS_OK);
    for (size_t i = 0; i < f.names.size(); ++i) {
      // Names exist for the unavailable methods too: Component's codes 14 and 15 are checked here
      // although its stub has no case for them.
      EXPECT_STREQ(KBinderTest_getFunctionName(clazz, static_cast<transaction_code_t>(i + 1)), f.names[i]);
    }
    SpKIBinder remote = Remote(f.stub);
    // Asks the stub itself for its version and hash: 2 and kHash for each interface.
    ndk_testing::ExpectMetaAnswers(remote, 2, kHash);
    ndk::ScopedKParcel reply;
    // The codes just outside the range: 0 and one past the last name, which is 16 for Component
    // and 2 for InputSink.
    for (uint32_t code : {0u, static_cast<uint32_t>(f.names.size() + 1)}) {
      EXPECT_EQ(Transact(remote, code, {}, &reply), STATUS_UNKNOWN_TRANSACTION) << code;
      EXPECT_EQ(reply.get(), nullptr);
    }
  }
  // The proxies ask once and keep the answers.
  auto proxy = Proxy<c2::IComponentListener>(families[2].stub);
  int32_t version = 0;
  std::string hash;
  ASSERT_TRUE(proxy->getInterfaceVersion(&version).isOk());
  ASSERT_TRUE(proxy->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(version, 2);
  EXPECT_EQ(hash, kHash);
}

// Requests made by hand that the dispatchers refuse before the
// implementation runs; nothing is written back.
TEST_F(CodecInterfaces, RefusedRequestsReachNoImplementation) {
  auto component = Serve<Component>(nullptr);
  auto configurable = Serve<Configurable>();
  auto listener = Serve<Listener>();
  auto allocator = Serve<GraphicAllocator>();
  auto store = Serve<Store>();
  // Two queries whose second element has the marker 0.
  ndk::ScopedKParcel queries = NewParcel();
  // Writes a valid one-element array and then edits its words: the count in word 0 goes from 1 to
  // 2, and {0, 1} is added, 0 as the null marker of the second element and 1 as the bool argument
  // after the array. The reader must stop at that 0.
  ASSERT_EQ(ndk::writeData(queries.get(), std::vector<c2::FieldSupportedValuesQuery>{{Field(1), 2}}), STATUS_OK);
  std::vector<int32_t> twoQueries = Words(queries.get());
  twoQueries[0] = 2;
  twoQueries.insert(twoQueries.end(), {0, 1});
  // Words are what follows the interface header. For example {1, 16, 1} marks a present value that
  // claims 16 bytes while fewer remain, and {1, 20, 0, 1, 1, 7} is a bundle of 20 bytes, five
  // words counting the size itself: no works, one base block, its marker, and tag 7, which no
  // alternative has. A leading -1 is a null string or array.
  const struct {
    const char* what;
    // Held through the common base Record, so that one table can serve five different
    // implementations.
    std::shared_ptr<Record> impl;
    SpKIBinder binder;
    uint32_t code;
    std::vector<int32_t> words;
    binder_status_t want;
  } cases[] = {
      {"queue, marker 0", component, Remote(component), c2::IComponent::TRANSACTION_queue, {0}, STATUS_UNEXPECTED_NULL},
      {"queue, bad size", component, Remote(component), c2::IComponent::TRANSACTION_queue, {1, 2}, STATUS_BAD_VALUE},
      {"createBlockPool, cut short", component, Remote(component), c2::IComponent::TRANSACTION_createBlockPool,
       {1, 16, 1}, STATUS_NOT_ENOUGH_DATA},
      {"config, marker 0", configurable, Remote(configurable), c2::IConfigurable::TRANSACTION_config, {0, 1},
       STATUS_UNEXPECTED_NULL},
      {"querySupportedValues, second element null", configurable, Remote(configurable),
       c2::IConfigurable::TRANSACTION_querySupportedValues,
       twoQueries, STATUS_UNEXPECTED_NULL},
      {"onError, marker 0", listener, Remote(listener), c2::IComponentListener::TRANSACTION_onError, {0, 5},
       STATUS_UNEXPECTED_NULL},
      {"onWorkDone, bundle tag 7", listener, Remote(listener), c2::IComponentListener::TRANSACTION_onWorkDone,
       {1, 20, 0, 1, 1, 7}, STATUS_BAD_VALUE},
      {"allocate, marker 0", allocator, Remote(allocator), c2::IGraphicBufferAllocator::TRANSACTION_allocate, {0},
       STATUS_UNEXPECTED_NULL},
      {"createComponent, null name", store, Remote(store), c2::IComponentStore::TRANSACTION_createComponent, {-1},
       STATUS_UNEXPECTED_NULL},
      {"getStructDescriptors, null array", store, Remote(store),
       c2::IComponentStore::TRANSACTION_getStructDescriptors, {-1}, STATUS_UNEXPECTED_NULL},
  };
  // Taken after the stubs and binders exist, so that just the transactions can change it.
  const int fdsBefore = OpenFds();
  for (const auto& c : cases) {
    ndk::ScopedKParcel reply;
    EXPECT_EQ(Transact(c.binder, c.code, c.words, &reply), c.want) << c.what;
    // A refused request yields no reply parcel at all, not one with an error header.
    EXPECT_EQ(reply.get(), nullptr) << c.what;
  }
  // Covers onError and onWorkDone as well: an interface of one-way methods must also refuse before
  // calling its implementation.
  for (const auto& c : cases) EXPECT_TRUE(c.impl->calls.empty()) << c.what;
  EXPECT_EQ(OpenFds(), fdsBefore);
}

// Every path leaves the descriptor count where it was: successful calls
// that carry descriptors both ways, error replies after the implementation
// filled its results, results that cannot be written and requests cut
// short after a descriptor.
TEST_F(CodecInterfaces, DescriptorCountUnchangedOnEveryPath) {
  auto component = Serve<Component>(nullptr);
  // Fills its results and then returns error 1, so descriptors already placed in them must be
  // closed by the stub.
  auto failing = Serve<Component>(nullptr);
  failing->failure = 1;
  auto graphic = Serve<GraphicAllocator>();
  // Gives neither buffer nor waitable descriptor, but its allocate still sets a fence, which must
  // be closed when the reply cannot be written.
  auto bare = Serve<GraphicAllocator>();
  bare->giveBuffer = false;
  bare->giveFd = false;
  auto store = Serve<Store>();
  auto surface = Serve<InputSurface>();
  auto proxy = Proxy<c2::IComponent>(component);
  auto failingProxy = Proxy<c2::IComponent>(failing);
  // Each path keeps its parcels, results and arguments in local variables, so they are gone when
  // it returns and whatever is still open counts as a difference.
  const std::pair<const char*, std::function<void()>> paths[] = {
      {"tunnel", [&] { NativeHandle h; EXPECT_TRUE(proxy->configureVideoTunnel(1, &h).isOk()); }},
      {"tunnel, error reply", [&] { NativeHandle h; EXPECT_FALSE(failingProxy->configureVideoTunnel(1, &h).isOk()); }},
      {"flush", [&] { c2::WorkBundle b; EXPECT_TRUE(proxy->flush(&b).isOk()); }},
      {"flush, error reply", [&] { c2::WorkBundle b; EXPECT_FALSE(failingProxy->flush(&b).isOk()); }},
      {"queue", [&] { EXPECT_TRUE(proxy->queue(Bundle(3)).isOk()); }},
      {"queue, error reply", [&] { EXPECT_FALSE(failingProxy->queue(Bundle(3)).isOk()); }},
      {"createBlockPool with descriptors", [&] {
         c2::IComponent::BlockPoolAllocator a;
         a.gbAllocator = c2::IComponent::GbAllocator();
         // One real descriptor in the request and an error in the reply: neither side may keep its
         // copy.
         a.gbAllocator->waitableFd.set(kshmem_create_region("w", 8));
         c2::IComponent::BlockPool pool;
         EXPECT_FALSE(failingProxy->createBlockPool(a, &pool).isOk());
       }},
      {"copyBuffer", [&] { EXPECT_TRUE(Proxy<c2::IComponentStore>(store)->copyBuffer(SampleBuffer(2), SampleBuffer(1)).isOk()); }},
      {"allocate", [&] {
         // On success the result owns a buffer and a fence; both go when it leaves the scope.
         c2::IGraphicBufferAllocator::Allocation a;
         EXPECT_TRUE(Proxy<c2::IGraphicBufferAllocator>(graphic)->allocate({4, 4, 1, 0}, &a).isOk());
       }},
      {"allocate, unwritable result", [&] {
         c2::IGraphicBufferAllocator::Allocation a;
         EXPECT_FALSE(Proxy<c2::IGraphicBufferAllocator>(bare)->allocate({}, &a).isOk());
       }},
      {"getWaitableFd", [&] {
         ndk::ScopedFileDescriptor fd;
         EXPECT_TRUE(Proxy<c2::IGraphicBufferAllocator>(graphic)->getWaitableFd(&fd).isOk());
       }},
      {"getWaitableFd, -1", [&] {
         ndk::ScopedFileDescriptor fd;
         EXPECT_FALSE(Proxy<c2::IGraphicBufferAllocator>(bare)->getWaitableFd(&fd).isOk());
       }},
      {"getSurface", [&] {
         ::ifgen::korvane::hardware::NativeWindow w;
         EXPECT_TRUE(Proxy<c2::IInputSurface>(surface)->getSurface(&w).isOk());
       }},
      {"queue cut short after a descriptor", [&] {
         ndk::ScopedKParcel request = NewParcel();
         // ASSERT inside a lambda leaves that lambda alone, so the remaining paths still run.
         ASSERT_EQ(ndk::writeData(request.get(), Bundle(2, false)), STATUS_OK);
         KParcel_setDataPosition(request.get(), 0);
         KParcel* in = nullptr;
         SpKIBinder remote = Remote(component);
         ASSERT_EQ(KIBinder_prepareTransaction(remote.get(), &in), STATUS_OK);
         // Leaves off the last 8 bytes, two words. The first work's two descriptors come earlier
         // in the bundle, so the stub has taken them in by the time it runs out of data.
         ASSERT_EQ(KParcel_appendFrom(request.get(), in, 0, KParcel_getDataSize(request.get()) - 8), STATUS_OK);
         KParcel* out = nullptr;
         // Any failure will do here; what counts is that the descriptors already read are closed.
         EXPECT_NE(KIBinder_transact(remote.get(), c2::IComponent::TRANSACTION_queue, &in, &out, 0), STATUS_OK);
         // The call may have taken a parcel over and cleared the pointer, so each is deleted only
         // if it is still set.
         if (in != nullptr) KParcel_delete(in);
         if (out != nullptr) KParcel_delete(out);
       }},
  };
  for (const auto& [what, path] : paths) {
    // Counted afresh for each path, so a difference is blamed on the path that caused it and not
    // on those after it.
    const int before = OpenFds();
    path();
    EXPECT_EQ(OpenFds(), before) << what;
  }
}

// Needs no loopback: the default classes are called directly and refuse their methods with the
// status an unknown code gets.
TEST(CodecDefaults, AnswerUnknownTransaction) {
  auto component = SharedRefBase::make<c2::IComponentDefault>();
  c2::WorkBundle bundle;
  EXPECT_EQ(component->flush(&bundle).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(component->queue(bundle).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(SharedRefBase::make<c2::IComponentListenerDefault>()->onWorkDone(bundle).getStatus(),
            STATUS_UNKNOWN_TRANSACTION);
  bool b = false;
  EXPECT_EQ(SharedRefBase::make<c2::IInputSurfaceConnectionDefault>()->notifiesInputBufferDoneToClient(&b).getStatus(),
            STATUS_UNKNOWN_TRANSACTION);
  // Both variables start with other values, so the results below must have been written by the
  // calls.
  int32_t version = -1;
  std::string hash = "x";
  // The two meta methods are the exception among the defaults: they succeed, with version 0 and an
  // empty hash.
  EXPECT_TRUE(component->getInterfaceVersion(&version).isOk());
  EXPECT_TRUE(component->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(version, 0);
  EXPECT_EQ(hash, "");
  // A default object has no binder behind it, so it cannot be sent to another process.
  EXPECT_FALSE(component->asBinder());
}

}  // namespace
}  // namespace codec_test
