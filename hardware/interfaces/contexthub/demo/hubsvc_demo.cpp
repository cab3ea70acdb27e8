// A short tour of the context hub bindings: a hub service in another
// (loopback) process lists its hubs, registers an endpoint hub and hands it
// a shared data region whose memory holds a data-flow record in its fixed
// layout; the client reads that record in place, learns the version once,
// and finds the unavailable callback method refused without a transaction.
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <cutils/kshmem.h>
#include <ifgen/korvane/hardware/contexthub.h>
#include <korvane/binder_test.h>

namespace ch = ::ifgen::korvane::hardware::contexthub;
using Region = ch::SharedDataRegion;
using ndk::ScopedKStatus;

namespace {

// The object that registerEndpointHub hands to the client. registerEndpoint, requestSessionIdRange
// and allocateSharedDataRegion do the work the tour shows; the other methods just answer ok so
// that the interface is complete.
class Communication : public ch::BnEndpointCommunication {
 public:
  ScopedKStatus registerEndpoint(const ch::EndpointInfo& e) override {
    std::printf("service: endpoint \"%s\" registered\n", e.name.c_str());
    return ScopedKStatus::ok();
  }
  ScopedKStatus unregisterEndpoint(const ch::EndpointInfo&) override { return ScopedKStatus::ok(); }
  // Both ends of the range are inclusive, hence the minus one: a request for 16 ids gives 1000 and
  // 1015. The start is fixed, so nothing is remembered between calls.
  ScopedKStatus requestSessionIdRange(int32_t size, std::array<int32_t, 2>* ret) override {
    *ret = {1000, 1000 + size - 1};
    return ScopedKStatus::ok();
  }
  ScopedKStatus openEndpointSession(int32_t, const ch::EndpointId&, const ch::EndpointId&,
                                    const std::optional<std::string>&) override {
    return ScopedKStatus::ok();
  }
  ScopedKStatus sendMessageToEndpoint(int32_t, const ch::Message&) override { return ScopedKStatus::ok(); }
  ScopedKStatus sendMessageDeliveryStatusToEndpoint(int32_t, const ch::MessageDeliveryStatus&) override {
    return ScopedKStatus::ok();
  }
  ScopedKStatus closeEndpointSession(int32_t, ch::Reason) override { return ScopedKStatus::ok(); }
  ScopedKStatus endpointSessionOpenComplete(int32_t) override { return ScopedKStatus::ok(); }
  ScopedKStatus unregister() override { return ScopedKStatus::ok(); }
  // A region whose first bytes hold the flow's metadata record.
  ScopedKStatus allocateSharedDataRegion(const ch::SharedDataRegionRequirements& r, Region* ret) override {
    // The region gets the size the client asked for, 4096 bytes in this demo. It has to be at
    // least as large as the metadata record, which is written at its start.
    int fd = kshmem_create_region("flow", static_cast<size_t>(r.minimumSize));
    // Only the record's bytes are mapped, not the whole region. MAP_SHARED is essential: with a
    // private mapping the write below would stay in this mapping's own copy and the client would
    // not see it.
    void* memory = mmap(nullptr, sizeof(Region::DataFlowMetadata), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The record is filled in as a local value and then copied byte for byte into the region. That
    // works because it has a fixed layout and holds no pointers into this process.
    Region::DataFlowMetadata m;
    m.version = Region::Version{1, 0, 0};
    m.flowId = 42;
    m.source = Region::EndpointIdFixedSize{7, 0x1000};
    m.blockSize = 512;
    m.blockCount = 8;
    // elementConfig holds one of several alternatives. The fixedSize chosen here is the one main
    // asks for when it reads the record, so the two must change together.
    m.elementConfig = Region::DataFlowElementConfig::make<Region::DataFlowElementConfig::fixedSize>(
        Region::DataFlowElementConfig::FixedSize{16, 32, {}});
    std::memcpy(memory, &m, sizeof(m));
    // Removes this mapping only. The contents stay in the region, which the descriptor keeps
    // alive.
    munmap(memory, sizeof(m));
    ret->regionId = 1;
    // Ownership of the descriptor passes to the returned region, so it must not be closed here.
    ret->memory.set(fd);
    ret->size = r.minimumSize;
    return ScopedKStatus::ok();
  }
  ScopedKStatus freeSharedDataRegion(int32_t) override { return ScopedKStatus::ok(); }
  ScopedKStatus registerDataFlowHostSource(const ch::EndpointId&, const ch::DataFlowInfo&, int32_t*) override {
    return ScopedKStatus::ok();
  }
  ScopedKStatus unregisterDataFlowHostSource(int32_t) override { return ScopedKStatus::ok(); }
  ScopedKStatus registerDataFlowOffloadSink(
      const ch::DataFlowSinkRegistrationParams&,
      const std::shared_ptr<ch::IEndpointCommunication::IRegisterOffloadSinkCallback>&) override {
    return ScopedKStatus::ok();
  }
  ScopedKStatus unregisterDataFlowHostSink(const ch::EndpointId&, const ch::DataFlowId&) override {
    return ScopedKStatus::ok();
  }
};


// The service side of the tour. registerCallback, getHubs and registerEndpointHub are the methods
// main calls and the ones with a real answer; the rest return Unused().
class HubService : public ch::BnContextHub {
 public:
  ScopedKStatus getContextHubs(std::vector<ch::ContextHubInfo>*) override { return Unused(); }
  ScopedKStatus loadNanoapp(int32_t, const ch::NanoappBinary&, int32_t) override { return Unused(); }
  ScopedKStatus unloadNanoapp(int32_t, int64_t, int32_t) override { return Unused(); }
  ScopedKStatus disableNanoapp(int32_t, int64_t, int32_t) override { return Unused(); }
  ScopedKStatus enableNanoapp(int32_t, int64_t, int32_t) override { return Unused(); }
  ScopedKStatus onSettingChanged(ch::Setting, bool) override { return Unused(); }
  ScopedKStatus queryNanoapps(int32_t) override { return Unused(); }
  // Calls back into the client before it returns, so these lines are printed while main is still
  // waiting in its own registerCallback. The refused method is tried first and getName after it,
  // which shows that the refusal does not spoil the callback for ordinary calls. `cb` is not
  // stored, so no calls follow later.
  ScopedKStatus registerCallback(int32_t, const std::shared_ptr<ch::IContextHubCallback>& cb) override {
    // The unavailable method is refused by the proxy without a transaction.
    ScopedKStatus st = cb->handlePccAuditEvent(ch::PccAuditEvent());
    // Any status other than the expected refusal is printed as "?"; the demo reports it but does
    // not stop.
    std::printf("service: handlePccAuditEvent on the client's callback: %s\n",
                st.getStatus() == STATUS_UNKNOWN_TRANSACTION ? "UNKNOWN_TRANSACTION" : "?");
    std::string name;
    // If getName fails, only this line is missing; the registration still answers ok.
    if (cb->getName(&name).isOk()) std::printf("service: callback of \"%s\" registered\n", name.c_str());
    return ScopedKStatus::ok();
  }
  ScopedKStatus sendMessageToHub(int32_t, const ch::ContextHubMessage&) override { return Unused(); }
  ScopedKStatus onHostEndpointConnected(const ch::HostEndpointInfo&) override { return Unused(); }
  ScopedKStatus onHostEndpointDisconnected(char16_t) override { return Unused(); }
  ScopedKStatus getPreloadedNanoappIds(int32_t, std::vector<int64_t>*) override { return Unused(); }
  ScopedKStatus onNanSessionStateChanged(const ch::NanSessionStateUpdate&) override { return Unused(); }
  ScopedKStatus setTestMode(bool) override { return Unused(); }
  ScopedKStatus sendMessageDeliveryStatusToHub(int32_t, const ch::MessageDeliveryStatus&) override {
    return Unused();
  }
  ScopedKStatus getHubs(std::vector<ch::HubInfo>* ret) override {
    ch::HubInfo hub;
    hub.hubId = 0x10;
    ch::ContextHubInfo info;
    info.name = "sensor hub";
    info.vendor = "korvane";
    info.maxMessageBytes = 4096;
    // Selects the contextHubInfo alternative of the details. The client reads the same
    // alternative, so another choice here needs a matching change in main.
    hub.details = ch::HubInfo::HubDetails::make<ch::HubInfo::HubDetails::contextHubInfo>(info);
    // An optional field: main checks that it is present before it looks at `supported`.
    hub.sharedData = ch::SharedDataCapabilities{true};
    ret->push_back(hub);
    return ScopedKStatus::ok();
  }
  ScopedKStatus getEndpoints(std::vector<ch::EndpointInfo>*) override { return Unused(); }
  // Makes a new Communication for each call and returns it through `ret`. The endpoint callback is
  // not used, and main passes null for it.
  ScopedKStatus registerEndpointHub(const std::shared_ptr<ch::IEndpointCallback>&, const ch::HubInfo& h,
                                    std::shared_ptr<ch::IEndpointCommunication>* ret) override {
    std::printf("service: endpoint hub 0x%" PRIx64 " registers\n", h.hubId);
    *ret = ndk::SharedRefBase::make<Communication>();
    return ScopedKStatus::ok();
  }

 private:
  // The status a binder gives for a transaction code it does not know, so to a caller these
  // methods look as if the service did not implement them.
  static ScopedKStatus Unused() { return ScopedKStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION); }
};

// The client's callback object, passed to registerCallback. Only getName supplies data; the other
// methods accept the call and do nothing with it.
class Client : public ch::BnContextHubCallback {
 public:
  ScopedKStatus handleNanoappInfo(const std::vector<ch::NanoappInfo>&) override { return ScopedKStatus::ok(); }
  ScopedKStatus handleContextHubMessage(const ch::ContextHubMessage&, const std::vector<std::string>&) override {
    return ScopedKStatus::ok();
  }
  ScopedKStatus handleContextHubAsyncEvent(ch::AsyncEventType) override { return ScopedKStatus::ok(); }
  ScopedKStatus handleTransactionResult(int32_t, bool) override { return ScopedKStatus::ok(); }
  ScopedKStatus handleNanSessionRequest(const ch::NanSessionRequest&) override { return ScopedKStatus::ok(); }
  ScopedKStatus handleMessageDeliveryStatus(char16_t, const ch::MessageDeliveryStatus&) override {
    return ScopedKStatus::ok();
  }
  ScopedKStatus getUuid(std::array<int8_t, 16>*) override { return ScopedKStatus::ok(); }
  ScopedKStatus getName(std::string* ret) override {
    *ret = "demo client";
    return ScopedKStatus::ok();
  }
  // Answers ok, so the UNKNOWN_TRANSACTION that registerCallback prints cannot have come from this
  // body; the call was refused before it got here.
  ScopedKStatus handlePccAuditEvent(const ch::PccAuditEvent&) override { return ScopedKStatus::ok(); }
};

}  // namespace

// Plays the client and walks through the service in order: hubs, callback, endpoint hub, endpoint,
// session ids, shared region, version. The steps up to the mapping of the region end the program
// with 1 when they fail, as the later ones need their results.
int main() {
  const KBinderProcess service = KBinderTest_newProcess();
  // The service object and its binder are created while the service process is current, so they
  // belong to it. The switch back to process 0 must come before the client obtains its view below.
  KBinderTest_enterProcess(service);
  auto impl = ndk::SharedRefBase::make<HubService>();
  ndk::SpKIBinder local = impl->asBinder();
  KBinderTest_enterProcess(0);
  // viewFrom turns the service's binder into the one process 0 would hold. Calls on `hub`
  // therefore cross the loopback transport instead of going straight to `impl`, which is what
  // makes the refusal in the proxy visible.
  auto hub = ch::IContextHub::fromBinder(ndk::SpKIBinder(KBinderTest_viewFrom(local.get(), 0)));

  std::vector<ch::HubInfo> hubs;
  // The check for an empty list protects hubs[0] on the next line.
  if (!hub->getHubs(&hubs).isOk() || hubs.empty()) return 1;
  // A reference into `hubs`, so the vector must not change while `info` is in use.
  const auto& info = hubs[0].details.get<ch::HubInfo::HubDetails::contextHubInfo>();
  std::printf("client: hub 0x%" PRIx64 " \"%s\" by %s, messages up to %d bytes, shared data %s\n",
              hubs[0].hubId, info.name.c_str(), info.vendor.c_str(), info.maxMessageBytes,
              hubs[0].sharedData && hubs[0].sharedData->supported ? "yes" : "no");
  if (!hub->registerCallback(0, ndk::SharedRefBase::make<Client>()).isOk()) return 1;

  std::shared_ptr<ch::IEndpointCommunication> comm;
  ch::HubInfo mine;
  mine.hubId = 0xC0FFEE;
  // Checks the object as well as the status, because the calls below go through `comm`.
  if (!hub->registerEndpointHub(nullptr, mine, &comm).isOk() || comm == nullptr) return 1;
  ch::EndpointInfo endpoint;
  endpoint.name = "demo endpoint";
  if (!comm->registerEndpoint(endpoint).isOk()) return 1;
  std::array<int32_t, 2> range{};
  if (!comm->requestSessionIdRange(16, &range).isOk()) return 1;
  std::printf("client: session ids %d..%d\n", range[0], range[1]);

  Region region;
  if (!comm->allocateSharedDataRegion(ch::SharedDataRegionRequirements{4096, {}, {}}, &region).isOk()) return 1;
  // Maps the descriptor the service sent and reads the record where it lies, with no parsing. Both
  // sides must therefore agree on the exact layout of DataFlowMetadata. The mapping is read-only,
  // as the client has nothing to write.
  auto* m = static_cast<const Region::DataFlowMetadata*>(
      mmap(nullptr, sizeof(Region::DataFlowMetadata), PROT_READ, MAP_SHARED, region.memory.get(), 0));
  // mmap reports failure with MAP_FAILED, not null, so a null check would miss it.
  if (m == MAP_FAILED) return 1;
  // `fixed` points into the mapping, as does `m`, so the munmap has to stay after the last print
  // that uses them.
  const auto& fixed = m->elementConfig.get<Region::DataFlowElementConfig::fixedSize>();
  std::printf("client: region %d (%zu-byte metadata record): flow %d from endpoint %" PRId64
              ", %d blocks of %d bytes, fixed %d-byte elements\n",
              region.regionId, sizeof(*m), m->flowId, m->source.id, m->blockCount, m->blockSize,
              fixed.elementSize);
  // The cast is needed because munmap takes a non-const pointer. The region's own descriptor stays
  // open until `region` is destroyed.
  munmap(const_cast<Region::DataFlowMetadata*>(m), sizeof(*m));

  int32_t version = 0;
  std::string hash;
  // Neither status is checked: these values are only printed, and `version` would show its initial
  // 0 if the call did not set it.
  hub->getInterfaceVersion(&version);
  hub->getInterfaceHash(&hash);
  std::printf("client: interface version %d, hash %s\n", version, hash.c_str());
  return 0;
}
