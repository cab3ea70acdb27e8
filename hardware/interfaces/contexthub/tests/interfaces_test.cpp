// The five context hub interfaces, proxy to stub through the loopback
// transport: every method, the unavailable callback method, the meta codes,
// transaction names, refused requests and results, the descriptor fallback,
// default implementations, and descriptors closed on every path.
#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <ndk-testing/loopback.h>

#include "services.h"
#include "test_util.h"

namespace contexthub_test {
namespace {

using ndk::ScopedKStatus;
using ndk::SharedRefBase;
using ndk::SpKIBinder;
using ndk_testing::Transact;

// The raw reply to code 0xFFFFFE from each of the five stubs and the hub proxy's getInterfaceHash
// are both compared with this text, so it has to move together with the hash the generated
// interfaces report.
constexpr const char* kHash = "4a4662588b9e38b5e93c37e46353efac231f7a98";

// Tests on this fixture call a fake through its proxy and then read what the fake recorded
// (lastCode, lastArgs, lastCount and the like). A zeroed lastCode that is still zero after a call
// shows that the request never reached the implementation.
class ContextHubInterfaces : public ndk_testing::LoopbackTest {};

TEST_F(ContextHubInterfaces, ContextHubEveryMethod) {
  auto hub = Serve<Hub>();
  auto proxy = Proxy<ch::IContextHub>(hub);
  ASSERT_NE(proxy, nullptr);
  ASSERT_TRUE(proxy->isRemote());
  // Counted once the proxy exists, so the comparison at the end of the test covers only
  // descriptors that the calls themselves opened.
  const int fds = OpenFds();

  std::vector<ch::ContextHubInfo> hubs;
  ASSERT_TRUE(proxy->getContextHubs(&hubs).isOk());
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs[0], SampleHub());
  ch::NanoappBinary binary;
  binary.nanoappId = 77;
  ASSERT_TRUE(proxy->loadNanoapp(1, binary, 2).isOk());
  EXPECT_EQ(hub->lastArgs, (std::array<int64_t, 3>{1, 77, 2}));
  using Nanoapp = ScopedKStatus (ch::IContextHub::*)(int32_t, int64_t, int32_t);
  // Each pair ties a transaction code to the method that must travel under it. The code also
  // serves as the first argument, and INT64_MIN + code would not survive a cut to 32 bits: code 3
  // has to arrive as {3, INT64_MIN + 3, -3}.
  const std::pair<int, Nanoapp> nanoapps[] = {{3, &ch::IContextHub::unloadNanoapp},
                                              {4, &ch::IContextHub::disableNanoapp},
                                              {5, &ch::IContextHub::enableNanoapp}};
  for (auto [code, method] : nanoapps) {
    ASSERT_TRUE(((*proxy).*method)(code, INT64_MIN + code, -code).isOk());
    EXPECT_EQ(hub->lastCode, code);
    EXPECT_EQ(hub->lastArgs, (std::array<int64_t, 3>{code, INT64_MIN + code, -code}));
  }
  // Any byte passes as a setting.
  ASSERT_TRUE(proxy->onSettingChanged(static_cast<ch::Setting>(-7), true).isOk());
  // The setting keeps its sign on the way, the flag true is recorded as 1, and the unused third
  // slot reads 0.
  EXPECT_EQ(hub->lastArgs, (std::array<int64_t, 3>{-7, 1, 0}));
  ASSERT_TRUE(proxy->queryNanoapps(9).isOk());
  EXPECT_EQ(hub->lastCode, 7);
  // A null callback reaches the service as an empty reference.
  ASSERT_TRUE(proxy->registerCallback(4, nullptr).isOk());
  EXPECT_EQ(hub->lastArgs, (std::array<int64_t, 3>{4, 0, 0}));
  ASSERT_TRUE(proxy->sendMessageToHub(5, SampleMessage()).isOk());
  EXPECT_EQ(hub->lastArgs, (std::array<int64_t, 3>{5, 42, 11}));
  ch::HostEndpointInfo host;
  host.hostEndpointId = 3;
  host.type = 1;
  ASSERT_TRUE(proxy->onHostEndpointConnected(host).isOk());
  EXPECT_EQ(hub->lastArgs, (std::array<int64_t, 3>{3, 1, 0}));
  ASSERT_TRUE(proxy->onHostEndpointDisconnected(u'\xffff').isOk());
  // The endpoint id is an unsigned 16-bit character, so its largest value must come back as 65535
  // and not be sign-extended to -1.
  EXPECT_EQ(hub->lastArgs[0], 0xffff);
  // The list starts non-empty so that the empty result for hub 0 proves the reply replaced the old
  // content and was not appended to it.
  std::vector<int64_t> ids = {1};
  ASSERT_TRUE(proxy->getPreloadedNanoappIds(0, &ids).isOk());
  EXPECT_TRUE(ids.empty());
  ASSERT_TRUE(proxy->getPreloadedNanoappIds(6, &ids).isOk());
  EXPECT_EQ(ids, (std::vector<int64_t>{6, INT64_MAX}));
  ASSERT_TRUE(proxy->onNanSessionStateChanged(ch::NanSessionStateUpdate{true}).isOk());
  EXPECT_EQ(hub->lastCode, 13);
  ASSERT_TRUE(proxy->setTestMode(true).isOk());
  EXPECT_EQ(hub->lastCode, 14);
  ASSERT_TRUE(proxy->sendMessageDeliveryStatusToHub(2, ch::MessageDeliveryStatus{8, -1}).isOk());
  EXPECT_EQ(hub->lastArgs, (std::array<int64_t, 3>{2, 8, -1}));
  std::vector<ch::HubInfo> hubInfos;
  ASSERT_TRUE(proxy->getHubs(&hubInfos).isOk());
  ASSERT_EQ(hubInfos.size(), 2u);
  EXPECT_EQ(hubInfos[1].details.get<ch::HubInfo::HubDetails::vendorHubInfo>().name, "vendor hub");
  std::vector<ch::EndpointInfo> endpoints;
  ASSERT_TRUE(proxy->getEndpoints(&endpoints).isOk());
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].name, "endpoint");
  EXPECT_EQ(endpoints[0].localFlags, 0);
  EXPECT_EQ(endpoints[0].services.size(), 2u);
  EXPECT_EQ(OpenFds(), fds);
}

TEST_F(ContextHubInterfaces, RegisterEndpointHub) {
  auto hub = Serve<Hub>();
  // The fake hands this object out from registerEndpointHub. Keeping it in the hub lets the test
  // look behind the proxy it gets back and see which call arrived.
  hub->communication = Serve<EndpointCommunication>();
  auto callback = SharedRefBase::make<EndpointCallback>();
  auto proxy = Proxy<ch::IContextHub>(hub);

  ch::HubInfo info = SampleHubInfo(false);
  std::shared_ptr<ch::IEndpointCommunication> comm;
  ASSERT_TRUE(proxy->registerEndpointHub(callback, info, &comm).isOk());
  ASSERT_NE(comm, nullptr);
  EXPECT_TRUE(comm->isRemote());
  ASSERT_NE(hub->endpointCallback, nullptr);
  EXPECT_TRUE(hub->endpointCallback->isRemote());
  ASSERT_TRUE(comm->unregister().isOk());
  // The cast is valid because communication was filled above with a local EndpointCommunication.
  // Code 9 is unregister, so the call made through the returned proxy reached this very object.
  EXPECT_EQ(static_cast<EndpointCommunication*>(hub->communication.get())->lastCode, 9);

  // A failing service leaves the result as it was; an OK without an
  // object gives an empty reference.
  info.hubId = -1;
  // A hub id of -1 makes the fake refuse. comm still holds the proxy from the first call, which is
  // what the non-null check below relies on.
  ScopedKStatus failed = proxy->registerEndpointHub(nullptr, info, &comm);
  EXPECT_EQ(failed.getExceptionCode(), EX_ILLEGAL_ARGUMENT);
  EXPECT_NE(comm, nullptr);
  info.hubId = 0;
  ASSERT_TRUE(proxy->registerEndpointHub(nullptr, info, &comm).isOk());
  EXPECT_EQ(comm, nullptr);
  // The second registration passed a null callback, and it replaced the one stored by the first
  // call.
  EXPECT_EQ(hub->endpointCallback, nullptr);
}

TEST_F(ContextHubInterfaces, CallbackEveryMethod) {
  auto client = Serve<HubCallback>();
  auto proxy = Proxy<ch::IContextHubCallback>(client);
  const int fds = OpenFds();

  std::vector<ch::NanoappInfo> apps = {SampleNanoapp(1), SampleNanoapp(2)};
  // The two local fields get non-default values here, yet the receiver must see defaults: they are
  // not part of the parcel form, and sawLocalDefaults reports that.
  apps[1].localFlags = 9;
  apps[1].localNote = "kept here";
  ASSERT_TRUE(proxy->handleNanoappInfo(apps).isOk());
  EXPECT_EQ(client->lastCount, 2);
  EXPECT_TRUE(client->sawLocalDefaults);
  ASSERT_TRUE(proxy->handleNanoappInfo({}).isOk());
  EXPECT_EQ(client->lastCount, 0);
  ASSERT_TRUE(proxy->handleContextHubMessage(SampleMessage(), {"a"}).isOk());
  EXPECT_EQ(client->lastCount, 4);
  ASSERT_TRUE(proxy->handleContextHubAsyncEvent(static_cast<ch::AsyncEventType>(-99)).isOk());
  EXPECT_EQ(client->lastCount, -99);
  ASSERT_TRUE(proxy->handleTransactionResult(5, false).isOk());
  EXPECT_EQ(client->lastCount, -5);
  ASSERT_TRUE(proxy->handleNanSessionRequest(ch::NanSessionRequest{true}).isOk());
  EXPECT_EQ(client->lastCode, 5);
  ASSERT_TRUE(proxy->handleMessageDeliveryStatus(10, ch::MessageDeliveryStatus{1, 0}).isOk());
  // The fake adds the session-like first argument and the sequence number, 10 + 1, so one number
  // shows that both arguments arrived.
  EXPECT_EQ(client->lastCount, 11);
  // An implementation that leaves the array alone sends sixteen zeros.
  std::array<int8_t, 16> uuid;
  // Filled with sevens so that the zeros expected below can only have come from the reply.
  uuid.fill(7);
  ASSERT_TRUE(proxy->getUuid(&uuid).isOk());
  EXPECT_EQ(uuid, (std::array<int8_t, 16>{}));
  client->fillUuid = true;
  ASSERT_TRUE(proxy->getUuid(&uuid).isOk());
  EXPECT_EQ(uuid[15], 15);
  std::string name;
  ASSERT_TRUE(proxy->getName(&name).isOk());
  EXPECT_EQ(name, "client");
  EXPECT_EQ(OpenFds(), fds);

  // Unavailable across processes; the local object still serves it.
  client->lastCode = 0;
  ch::PccAuditEvent audit;
  audit.kind = 3;
  // The proxy refuses by itself here. The hand-built request for code 9 further down checks the
  // other side, where the dispatcher has to refuse the same method even with a well-formed
  // argument.
  EXPECT_EQ(proxy->handlePccAuditEvent(audit).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(client->lastCode, 0);
  ndk::ScopedKParcel reply;
  ndk::ScopedKParcel p = NewParcel();
  ASSERT_EQ(ndk::writeData(p.get(), audit), STATUS_OK);
  // Transact takes the request as 32-bit words, so the parcel written by the generated code is
  // turned into words before it is sent under a code of the test's choosing.
  std::vector<int32_t> words = Words(p.get());
  EXPECT_EQ(Transact(Remote(client), 9, words, &reply), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(client->lastCode, 0);
  // For a binder that lives in this process fromBinder gives back the implementation itself and
  // not a proxy. The call is then a plain virtual call and lastCount becomes audit.kind, 3.
  auto local = ch::IContextHubCallback::fromBinder(client->asBinder());
  EXPECT_EQ(local.get(), client.get());
  EXPECT_TRUE(local->handlePccAuditEvent(audit).isOk());
  EXPECT_EQ(client->lastCount, 3);

  // A null string array is refused before the implementation.
  client->lastCode = 0;
  ndk::ScopedKParcel m = NewParcel();
  ASSERT_EQ(ndk::writeData(m.get(), SampleMessage()), STATUS_OK);
  words = Words(m.get());
  // An array length of -1 encodes a null array. The valid message in front of it is needed so that
  // reading gets as far as the string list.
  words.push_back(-1);
  EXPECT_EQ(Transact(Remote(client), 2, words, &reply), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(client->lastCode, 0);
}

TEST_F(ContextHubInterfaces, EndpointCommunicationEveryMethod) {
  auto comm = Serve<EndpointCommunication>();
  auto proxy = Proxy<ch::IEndpointCommunication>(comm);
  const int fds = OpenFds();
  {
    ASSERT_TRUE(proxy->registerEndpoint(SampleEndpoint()).isOk());
    EXPECT_EQ(comm->lastText, "endpoint");
    ASSERT_TRUE(proxy->unregisterEndpoint(SampleEndpoint()).isOk());
    EXPECT_EQ(comm->lastCode, 2);
    std::array<int32_t, 2> range{};
    ASSERT_TRUE(proxy->requestSessionIdRange(5, &range).isOk());
    // The fake answers with 100 and 100 plus the requested size, so a size of 5 gives {100, 105}.
    EXPECT_EQ(range, (std::array<int32_t, 2>{100, 105}));
    ASSERT_TRUE(proxy->openEndpointSession(1, Id(2, 3), Id(4, 5), std::nullopt).isOk());
    EXPECT_EQ(comm->lastText, "(absent)");
    EXPECT_EQ(comm->lastIds.second, Id(4, 5));
    ASSERT_TRUE(proxy->openEndpointSession(1, Id(2, 3), Id(4, 5), "svc").isOk());
    EXPECT_EQ(comm->lastText, "svc");
    ASSERT_TRUE(proxy->sendMessageToEndpoint(6, SampleEndpointMessage()).isOk());
    EXPECT_EQ(comm->lastText, "perm");
    ASSERT_TRUE(proxy->sendMessageDeliveryStatusToEndpoint(1, ch::MessageDeliveryStatus{2, 0}).isOk());
    // Session 1 plus sequence number 2 makes 3, which shows both arguments in a single recorded
    // value.
    EXPECT_EQ(comm->lastSession, 3);
    ASSERT_TRUE(proxy->closeEndpointSession(8, static_cast<ch::Reason>(-128)).isOk());
    // -128 is the lowest value of a signed byte, and an enum value without a name has to pass
    // through unchanged.
    EXPECT_EQ(comm->lastReason, -128);
    ASSERT_TRUE(proxy->endpointSessionOpenComplete(9).isOk());
    EXPECT_EQ(comm->lastSession, 9);
    ASSERT_TRUE(proxy->unregister().isOk());
    EXPECT_EQ(comm->lastCode, 9);

    // The region arrives with a descriptor of its own; the service's copy
    // was closed after the reply.
    Region region;
    ASSERT_TRUE(proxy->allocateSharedDataRegion(ch::SharedDataRegionRequirements{64, {}, {}}, &region).isOk());
    EXPECT_EQ(region.regionId, 7);
    EXPECT_GE(region.memory.get(), 0);
    // The fake notes the number of the descriptor it put into the reply. Checking that it is set
    // proves there was a service-side copy, so the count on the next line says something about its
    // being closed.
    EXPECT_NE(comm->lastRegionFd, -1);
    EXPECT_EQ(OpenFds(), fds + 1);  // only the caller's copy is left
    // The refused request below uses the same region variable. Its descriptor number must stay the
    // same, since a failed call may neither close nor replace what the caller already owns.
    const int held = region.memory.get();
    ScopedKStatus failed = proxy->allocateSharedDataRegion(ch::SharedDataRegionRequirements{-1, {}, {}}, &region);
    EXPECT_EQ(failed.getServiceSpecificError(), 4);
    EXPECT_EQ(region.memory.get(), held);

    ASSERT_TRUE(proxy->freeSharedDataRegion(7).isOk());
    EXPECT_EQ(comm->lastSession, 7);
    int32_t handle = 0;
    ASSERT_TRUE(proxy->registerDataFlowHostSource(Id(1, 1), SampleFlowInfo(), &handle).isOk());
    EXPECT_EQ(handle, 18);
    EXPECT_EQ(comm->lastText, "flow");
    // Shows that a real descriptor reached the service. Without this check the unchanged count on
    // the next line would also pass if none had been sent.
    EXPECT_NE(comm->argumentFd, -1);
    EXPECT_EQ(OpenFds(), fds + 1);  // the argument's descriptors were closed after the call
    // Unsendable alert descriptors: nothing goes out.
    comm->lastCode = 0;
    // A default DataFlowInfo has no valid alert descriptors, so writing the request fails in the
    // proxy and lastCode stays 0.
    EXPECT_EQ(proxy->registerDataFlowHostSource(Id(1, 1), ch::DataFlowInfo(), &handle).getStatus(),
              STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(comm->lastCode, 0);
    ASSERT_TRUE(proxy->unregisterDataFlowHostSource(4).isOk());
    EXPECT_EQ(comm->lastSession, 4);
    ASSERT_TRUE(proxy->unregisterDataFlowHostSink(Id(5, 6), ch::DataFlowId{7, 8}).isOk());
    EXPECT_EQ(comm->lastIds.second, Id(7, 8));

    // The nested callback: an empty one travels as a null binder.
    ASSERT_TRUE(proxy->registerDataFlowOffloadSink(SampleRegistration(), nullptr).isOk());
    EXPECT_EQ(comm->sink, nullptr);
    EXPECT_EQ(comm->lastSession, 5);
    auto sink = SharedRefBase::make<OffloadSink>();
    ASSERT_TRUE(proxy->registerDataFlowOffloadSink(SampleRegistration(), sink).isOk());
    ASSERT_NE(comm->sink, nullptr);
    EXPECT_TRUE(comm->sink->isRemote());
    // The sink reference was received by the service, so it is used from the service's side, and
    // the call travels back to the client's object. The process entered before is kept and
    // restored below, because the remaining checks run as the client.
    KBinderProcess previous = KBinderTest_enterProcess(service_);
    int64_t size = 0;
    ASSERT_TRUE(comm->sink->addSinkInRegion(std::nullopt, &size).isOk());
    // The fake answers -1 for an absent region and 4096 for the sample one, which tells a null
    // optional apart from a region that was sent.
    EXPECT_EQ(size, -1);
    EXPECT_FALSE(sink->sawRegion);
    ASSERT_TRUE(comm->sink->addSinkInRegion(SampleRegion(), &size).isOk());
    EXPECT_EQ(size, 4096);
    EXPECT_TRUE(sink->sawRegion);
    int32_t version = 0;
    ASSERT_TRUE(comm->sink->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 5);
    // The service's reference is dropped while still in the service process, before switching
    // back.
    comm->sink.reset();
    KBinderTest_enterProcess(previous);
  }
  // The block above has ended, so the caller's region is closed as well and the count is back at
  // its starting value without the extra one.
  EXPECT_EQ(OpenFds(), fds);
}

// Results that fail to read leave the caller's variable untouched.
binder_status_t OddReplies(KIBinder*, transaction_code_t code, const KParcel*, KParcel* out) {
  ScopedKStatus ok;
  // requestSessionIdRange returns a fixed array of two, so a reply with three elements has the
  // wrong length and is refused with STATUS_BAD_VALUE.
  if (code == 3) return ndk::writeReply(out, ok, std::vector<int32_t>{1, 2, 3});
  if (code == 10) return ndk::writeReply(out, ok, int32_t{0});  // a null region
  return STATUS_UNKNOWN_TRANSACTION;
}

TEST_F(ContextHubInterfaces, RefusedResultsLeaveTheCallerAlone) {
  // The class carries the real descriptor text but is a separate class object, so fromBinder
  // cannot recognise it by identity and has to compare descriptors. It is static because the
  // definition is needed once per process.
  static KIBinder_Class* const clazz = KIBinder_Class_define(
      ch::IEndpointCommunication::descriptor, [](void* a) { return a; }, [](void*) {}, OddReplies);
  // The binder is created inside the service process, so that the view taken from process 0 is a
  // remote one and fromBinder builds a proxy.
  KBinderProcess previous = KBinderTest_enterProcess(service_);
  SpKIBinder odd(KIBinder_new(clazz, nullptr));
  KBinderTest_enterProcess(previous);
  // The descriptor fallback takes the other class's binder as a peer.
  auto proxy = ch::IEndpointCommunication::fromBinder(SpKIBinder(KBinderTest_viewFrom(odd.get(), 0)));
  ASSERT_NE(proxy, nullptr);
  std::array<int32_t, 2> range = {4, 5};
  EXPECT_EQ(proxy->requestSessionIdRange(1, &range).getStatus(), STATUS_BAD_VALUE);
  EXPECT_EQ(range, (std::array<int32_t, 2>{4, 5}));
  Region region = SampleRegion();
  // The descriptor number is noted before the failing call. A reader that cleared the region first
  // and then met the null marker would lose it.
  const int fd = region.memory.get();
  EXPECT_EQ(proxy->allocateSharedDataRegion({}, &region).getStatus(), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(region.memory.get(), fd);
}

// The unavailable method sends nothing at all: a binder of the same
// descriptor counts what reaches it.
std::atomic<int> gTransactions{0};

TEST_F(ContextHubInterfaces, UnavailableMethodSendsNothing) {
  static KIBinder_Class* const clazz = KIBinder_Class_define(
      ch::IContextHubCallback::descriptor, [](void* a) { return a; }, [](void*) {},
      [](KIBinder*, transaction_code_t, const KParcel*, KParcel* out) -> binder_status_t {
        // Counts each transaction whatever its code, so an attempt under a wrong code would show
        // up too.
        gTransactions++;
        ScopedKStatus ok;
        return ndk::writeReply(out, ok, std::string("counted"));
      });
  KBinderProcess previous = KBinderTest_enterProcess(service_);
  SpKIBinder counting(KIBinder_new(clazz, nullptr));
  KBinderTest_enterProcess(previous);
  auto proxy = ch::IContextHubCallback::fromBinder(SpKIBinder(KBinderTest_viewFrom(counting.get(), 0)));
  ASSERT_NE(proxy, nullptr);
  std::string name;
  ASSERT_TRUE(proxy->getName(&name).isOk());
  EXPECT_EQ(name, "counted");
  // getName is the single transaction so far, which also shows that fromBinder sent nothing to the
  // binder. The count must still be 1 after the unavailable method.
  EXPECT_EQ(gTransactions, 1);
  EXPECT_EQ(proxy->handlePccAuditEvent(ch::PccAuditEvent()).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  EXPECT_EQ(gTransactions, 1);
}

TEST_F(ContextHubInterfaces, EndpointCallbackOneWay) {
  auto callback = Serve<EndpointCallback>();
  auto proxy = Proxy<ch::IEndpointCallback>(callback);
  const int fds = OpenFds();
  ASSERT_TRUE(proxy->onEndpointStarted({SampleEndpoint(), ch::EndpointInfo()}).isOk());
  ASSERT_TRUE(proxy->onEndpointStopped({Id(1, 1)}, static_cast<ch::Reason>(-3)).isOk());
  ASSERT_TRUE(proxy->onMessageReceived(10, SampleEndpointMessage()).isOk());
  ASSERT_TRUE(proxy->onMessageDeliveryStatusReceived(20, ch::MessageDeliveryStatus{0, 2}).isOk());
  ASSERT_TRUE(proxy->onEndpointSessionOpenRequest(30, Id(5, 0), Id(6, 0), "s").isOk());
  ASSERT_TRUE(proxy->onCloseEndpointSession(40, static_cast<ch::Reason>(7)).isOk());
  ASSERT_TRUE(proxy->onEndpointSessionOpenComplete(50).isOk());
  ASSERT_TRUE(proxy->onDataFlowHostSinkRegistered(SampleRegistration()).isOk());
  ASSERT_TRUE(proxy->onDataFlowOffloadEndpointUnregistered(ch::DataFlowId{60, 0}, Id(1, 1), {Id(2, 2)}).isOk());
  // A list whose second element is marked null is dropped by the
  // dispatcher; the sender learns nothing.
  ndk::ScopedKParcel reply;
  ndk::ScopedKParcel p = NewParcel();
  ASSERT_EQ(ndk::writeData(p.get(), std::vector<ch::EndpointInfo>(2)), STATUS_OK);
  std::vector<int32_t> words = Words(p.get());
  // Word 0 holds the count, and the two default elements take the same number of words after it.
  // With 21 words in all, each element takes 10 and the second one starts at word 11.
  const size_t second = 1 + (words.size() - 1) / 2;  // count, then two equal elements
  // Makes sure that the computed index really lands on a presence marker. If the element layout
  // changed, overwriting some other word would test something else.
  ASSERT_EQ(words[second], 1);
  words[second] = 0;
  EXPECT_EQ(Transact(Remote(callback), 1, words, &reply, FLAG_ONEWAY), STATUS_OK);
  // Sent after the dropped list so that there is a later call to wait for. It must directly follow
  // code 9 in the record below.
  ASSERT_TRUE(proxy->onEndpointSessionOpenComplete(70).isOk());

  // Pairs of transaction code and the number the fake derives from the arguments, in order of
  // arrival. For example, 50 is the session id itself. The dropped list would have added another
  // entry with code 1 between {9, 61} and {7, 70}.
  const std::pair<int, int64_t> expected[] = {{1, 2}, {2, 997}, {3, 13}, {4, 22}, {5, 1035},
                                              {6, 40007}, {7, 50}, {8, 5}, {9, 61}, {7, 70}};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(callback->Call(i), expected[i]) << i;
  {
    // The flag is written while a call is being served, which need not happen on this thread, so
    // it is read under the callback's mutex.
    std::lock_guard<std::mutex> guard(callback->mutex);
    EXPECT_TRUE(callback->argumentFdOpen);  // open during the call, closed after it (count below)
  }
  EXPECT_EQ(OpenFds(), fds);
}

TEST_F(ContextHubInterfaces, MetaCodesNamesAndCodesWithoutACase) {
  struct Case {
    std::shared_ptr<ndk::ICInterface> stub;
    // Method codes run from 1 without gaps, so this is both the number of methods and the highest
    // code. HubCallback counts 9 although its dispatcher refuses code 9: the name table still
    // lists that method.
    uint32_t methods;
    const char* last;
  } cases[] = {
      {Serve<Hub>(), 18, "registerEndpointHub"},
      {Serve<HubCallback>(), 9, "handlePccAuditEvent"},
      {Serve<EndpointCallback>(), 9, "onDataFlowOffloadEndpointUnregistered"},
      {Serve<EndpointCommunication>(), 15, "unregisterDataFlowHostSink"},
      {Serve<OffloadSink>(), 1, "addSinkInRegion"},
  };
  for (const Case& c : cases) {
    SpKIBinder local = c.stub->asBinder();
    EXPECT_TRUE(KBinderTest_isVintfStable(local.get()));
    // The shell-command hook is attached on every level.
    EXPECT_EQ(KBinderTest_shellCommand(local.get(), -1, -1, -1, nullptr, 0), STATUS_OK);
    const KIBinder_Class* clazz = KIBinder_getClass(local.get());
    EXPECT_STREQ(KBinderTest_getFunctionName(clazz, c.methods), c.last);
    // One past the last method has no name. For the hub, 18 gives registerEndpointHub and 19 gives
    // null.
    EXPECT_EQ(KBinderTest_getFunctionName(clazz, c.methods + 1), nullptr);
    SpKIBinder remote = Remote(c.stub);
    ndk::ScopedKParcel reply;
    ASSERT_EQ(Transact(remote, 0xFFFFFF, {}, &reply), STATUS_OK);
    // The first word is the OK status and the second is the interface version, 5.
    EXPECT_EQ(Words(reply.get()), (std::vector<int32_t>{0, 5}));
    ASSERT_EQ(Transact(remote, 0xFFFFFE, {}, &reply), STATUS_OK);
    // Skips the four-byte status word so that the string can be read directly.
    KParcel_setDataPosition(reply.get(), 4);
    std::string hash;
    ASSERT_EQ(ndk::readData(reply.get(), &hash), STATUS_OK);
    EXPECT_EQ(hash, kHash);
    // The two values just outside the range 1 to methods. A refused transaction must also leave no
    // reply parcel, although the variable still held the hash reply before the call.
    for (uint32_t code : {0u, c.methods + 1}) {
      EXPECT_EQ(Transact(remote, code, {}, &reply), STATUS_UNKNOWN_TRANSACTION) << c.last << code;
      EXPECT_EQ(reply.get(), nullptr);
    }
  }
  // A proxy's version and hash.
  auto proxy = Proxy<ch::IContextHub>(cases[0].stub);
  // The raw replies were checked above. These calls check that the proxy decodes the same two
  // answers.
  int32_t version = 0;
  std::string hash;
  ASSERT_TRUE(proxy->getInterfaceVersion(&version).isOk());
  ASSERT_TRUE(proxy->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(version, 5);
  EXPECT_EQ(hash, kHash);
}

TEST_F(ContextHubInterfaces, UnreadableArgumentsReachNoImplementation) {
  auto hub = Serve<Hub>();
  ndk::ScopedKParcel reply;
  // Code 10 takes a host endpoint record. A presence marker of 0 where the record is required
  // means null.
  EXPECT_EQ(Transact(Remote(hub), 10, {0}, &reply), STATUS_UNEXPECTED_NULL);
  // Marker 1 announces a record whose frame size is 2. The size field counts its own four bytes,
  // so a smaller value is invalid.
  EXPECT_EQ(Transact(Remote(hub), 10, {1, 2}, &reply), STATUS_BAD_VALUE);
  // loadNanoapp gets its hub id and then the parcel ends before the binary's marker.
  EXPECT_EQ(Transact(Remote(hub), 2, {1}, &reply), STATUS_NOT_ENOUGH_DATA);
  EXPECT_EQ(hub->lastCode, 0);
}

TEST(ContextHubDefaults, AnswerUnknownTransaction) {
  auto hub = SharedRefBase::make<ch::IContextHubDefault>();
  std::vector<ch::HubInfo> hubs;
  EXPECT_EQ(hub->getHubs(&hubs).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  auto callback = SharedRefBase::make<ch::IContextHubCallbackDefault>();
  EXPECT_EQ(callback->handlePccAuditEvent({}).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  auto sink = SharedRefBase::make<ch::IEndpointCommunication::IRegisterOffloadSinkCallbackDefault>();
  int64_t size = 0;
  EXPECT_EQ(sink->addSinkInRegion(std::nullopt, &size).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  auto endpoint = SharedRefBase::make<ch::IEndpointCallbackDefault>();
  EXPECT_EQ(endpoint->onEndpointSessionOpenComplete(1).getStatus(), STATUS_UNKNOWN_TRANSACTION);
  // Both variables start with values the defaults do not return, so 0 and the empty string must
  // have been written by the calls.
  int32_t version = -1;
  std::string hash = "x";
  auto comm = SharedRefBase::make<ch::IEndpointCommunicationDefault>();
  EXPECT_TRUE(comm->getInterfaceVersion(&version).isOk());
  EXPECT_TRUE(comm->getInterfaceHash(&hash).isOk());
  EXPECT_EQ(version, 0);
  EXPECT_EQ(hash, "");
  // A default implementation has no binder behind it, so it cannot be sent to another process, and
  // it also does not count as remote.
  EXPECT_FALSE(comm->asBinder());
  EXPECT_FALSE(comm->isRemote());
}

}  // namespace
}  // namespace contexthub_test
