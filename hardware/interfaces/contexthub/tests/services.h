// Implementations of the five interfaces that record what reaches them,
// shared by the tests, the fuzzer and the demo.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "test_util.h"

namespace contexthub_test {

using ndk::ScopedKStatus;

inline ScopedKStatus Ok() { return ScopedKStatus::ok(); }

// Each override stores the arguments worth checking and ends in Saw with a code of its own, 1 to
// 15, so lastCode tells which call arrived last. The fields hold one call's worth of data and have
// no lock, so read them only when no call is running.
class EndpointCommunication : public ch::BnEndpointCommunication {
 public:
  ScopedKStatus registerEndpoint(const ch::EndpointInfo& e) override { return Saw(1, e.name); }
  ScopedKStatus unregisterEndpoint(const ch::EndpointInfo& e) override { return Saw(2, e.name); }
  // The range is {100, 100 + size}, so a size of 10 gives {100, 110}. The sum is made in uint32_t
  // because a size near INT32_MAX would overflow a signed int, while unsigned arithmetic just
  // wraps.
  ScopedKStatus requestSessionIdRange(int32_t size, std::array<int32_t, 2>* ret) override {
    *ret = {100, static_cast<int32_t>(100u + static_cast<uint32_t>(size))};
    return Saw(3, "");
  }
  ScopedKStatus openEndpointSession(int32_t id, const ch::EndpointId& d, const ch::EndpointId& i,
                                    const std::optional<std::string>& service) override {
    lastSession = id;
    lastIds = {d, i};
    // A missing service gets its own text, so that it can be told from one that is present but
    // empty.
    return Saw(4, service.value_or("(absent)"));
  }
  ScopedKStatus sendMessageToEndpoint(int32_t id, const ch::Message& m) override {
    lastSession = id;
    // Indexing an empty vector is undefined, so a message without permissions records an empty
    // text.
    return Saw(5, m.permissions.empty() ? "" : m.permissions[0]);
  }
  ScopedKStatus sendMessageDeliveryStatusToEndpoint(int32_t id, const ch::MessageDeliveryStatus& s) override {
    // Both arguments are folded into one number, so id 5 with sequence number 7 records 12. The
    // sum is unsigned so that extreme values wrap.
    lastSession = static_cast<int32_t>(static_cast<uint32_t>(id) + static_cast<uint32_t>(s.sequenceNumber));
    return Saw(6, "");
  }
  ScopedKStatus closeEndpointSession(int32_t id, ch::Reason reason) override {
    lastSession = id;
    lastReason = static_cast<int8_t>(reason);
    return Saw(7, "");
  }
  ScopedKStatus endpointSessionOpenComplete(int32_t id) override {
    lastSession = id;
    return Saw(8, "");
  }
  ScopedKStatus unregister() override { return Saw(9, ""); }
  ScopedKStatus allocateSharedDataRegion(const ch::SharedDataRegionRequirements& r,
                                         Region* ret) override {
    // The refusal comes before the region is made, so it opens no descriptor and leaves lastCode
    // and lastRegionFd as the previous call set them.
    if (r.minimumSize < 0) return ScopedKStatus::fromServiceSpecificError(4);
    *ret = SampleRegion(7);
    // Only the number is kept. *ret still owns the descriptor, so it may be closed by the time a
    // test looks at this field.
    lastRegionFd = ret->memory.get();
    return Saw(10, "");
  }
  ScopedKStatus freeSharedDataRegion(int32_t id) override {
    lastSession = id;
    return Saw(11, "");
  }
  // The returned handle is twice the flow id, so flow 9 gives 18, and a caller can check that the
  // answer was worked out from its own argument.
  ScopedKStatus registerDataFlowHostSource(const ch::EndpointId&, const ch::DataFlowInfo& f,
                                           int32_t* ret) override {
    *ret = static_cast<int32_t>(static_cast<uint32_t>(f.flowId) * 2u);
    // This number is borrowed from the argument, which goes on owning the descriptor, so it must
    // not be closed through this field.
    argumentFd = f.alertFds.ready.get();
    return Saw(12, f.name);
  }
  ScopedKStatus unregisterDataFlowHostSource(int32_t h) override {
    lastSession = h;
    return Saw(13, "");
  }
  ScopedKStatus registerDataFlowOffloadSink(
      const ch::DataFlowSinkRegistrationParams& p,
      const std::shared_ptr<ch::IEndpointCommunication::IRegisterOffloadSinkCallback>& cb) override {
    // Holding the shared_ptr keeps the callback alive after this call returns, so that a test can
    // call back through it later.
    sink = cb;
    lastSession = p.flags;
    return Saw(14, "");
  }
  ScopedKStatus unregisterDataFlowHostSink(const ch::EndpointId& s, const ch::DataFlowId& f) override {
    // The second slot holds a flow here, not an endpoint: the flow's id and hubFlowId are put into
    // an EndpointId so that lastIds can serve both calls that set it.
    lastIds = {s, ch::EndpointId{f.id, f.hubFlowId}};
    return Saw(15, "");
  }

  // Returns Ok so that an override can record and report success in one statement. An override
  // that has to fail returns its own status instead.
  ScopedKStatus Saw(int code, std::string text) {
    lastCode = code;
    lastText = std::move(text);
    return Ok();
  }
  int lastCode = 0;
  std::string lastText;
  int32_t lastSession = 0;
  int8_t lastReason = 0;
  // -1 means that no region has been handed out yet, as no open descriptor has that number.
  int lastRegionFd = -1;
  int argumentFd = -1;
  std::pair<ch::EndpointId, ch::EndpointId> lastIds;
  std::shared_ptr<ch::IEndpointCommunication::IRegisterOffloadSinkCallback> sink;
};

class OffloadSink : public ch::IEndpointCommunication::BnRegisterOffloadSinkCallback {
 public:
  // Answers with the region's size, or -1 when no region came, so the reply alone shows whether
  // the optional argument survived: SampleRegion gives 4096.
  ScopedKStatus addSinkInRegion(const std::optional<Region>& region, int64_t* ret) override {
    sawRegion = region.has_value();
    *ret = region ? region->size : -1;
    return Ok();
  }
  bool sawRegion = false;
};

// Codes run from 1 to 18, apart from those of the other classes. A call that records arguments
// fills all three slots of lastArgs, with 0 for those it has no use for; the calls that return
// hubs, endpoints or preloaded ids leave lastArgs as it was.
class Hub : public ch::BnContextHub {
 public:
  ScopedKStatus getContextHubs(std::vector<ch::ContextHubInfo>* ret) override {
    // This appends, so a direct caller that wants exactly one hub must pass an empty vector.
    ret->push_back(SampleHub());
    return Saw(1);
  }
  ScopedKStatus loadNanoapp(int32_t hub, const ch::NanoappBinary& b, int32_t tx) override {
    lastArgs = {hub, b.nanoappId, tx};
    return Saw(2);
  }
  ScopedKStatus unloadNanoapp(int32_t hub, int64_t id, int32_t tx) override { return Nanoapp(3, hub, id, tx); }
  ScopedKStatus disableNanoapp(int32_t hub, int64_t id, int32_t tx) override { return Nanoapp(4, hub, id, tx); }
  ScopedKStatus enableNanoapp(int32_t hub, int64_t id, int32_t tx) override { return Nanoapp(5, hub, id, tx); }
  ScopedKStatus onSettingChanged(ch::Setting s, bool on) override {
    // The enum is stored as its number and the flag as 0 or 1, so setting 2 switched on gives {2,
    // 1, 0}.
    lastArgs = {static_cast<int8_t>(s), on, 0};
    return Saw(6);
  }
  ScopedKStatus queryNanoapps(int32_t hub) override {
    lastArgs = {hub, 0, 0};
    return Saw(7);
  }
  ScopedKStatus registerCallback(int32_t hub, const std::shared_ptr<ch::IContextHubCallback>& cb) override {
    lastArgs = {hub, cb != nullptr, 0};
    // The hub shares ownership from here on, and a null callback releases the one held before.
    callback = cb;
    return Saw(8);
  }
  ScopedKStatus sendMessageToHub(int32_t hub, const ch::ContextHubMessage& m) override {
    lastArgs = {hub, m.nanoappId, m.sequenceNumber};
    return Saw(9);
  }
  ScopedKStatus onHostEndpointConnected(const ch::HostEndpointInfo& h) override {
    lastArgs = {h.hostEndpointId, h.type, h.packageName.has_value()};
    return Saw(10);
  }
  ScopedKStatus onHostEndpointDisconnected(char16_t id) override {
    lastArgs = {id, 0, 0};
    return Saw(11);
  }
  ScopedKStatus getPreloadedNanoappIds(int32_t hub, std::vector<int64_t>* ret) override {
    // Hub 0 leaves *ret untouched, which gives the empty answer if it came in empty. Another hub,
    // say 3, replaces the contents with {3, INT64_MAX}, the second value showing that ids keep all
    // 64 bits.
    if (hub != 0) *ret = {hub, INT64_MAX};
    return Saw(12);
  }
  ScopedKStatus onNanSessionStateChanged(const ch::NanSessionStateUpdate& u) override {
    lastArgs = {u.state, 0, 0};
    return Saw(13);
  }
  ScopedKStatus setTestMode(bool on) override {
    lastArgs = {on, 0, 0};
    return Saw(14);
  }
  ScopedKStatus sendMessageDeliveryStatusToHub(int32_t hub, const ch::MessageDeliveryStatus& s) override {
    lastArgs = {hub, s.sequenceNumber, s.errorCode};
    return Saw(15);
  }
  ScopedKStatus getHubs(std::vector<ch::HubInfo>* ret) override {
    ret->push_back(SampleHubInfo(false));
    ret->push_back(SampleHubInfo(true));
    return Saw(16);
  }
  ScopedKStatus getEndpoints(std::vector<ch::EndpointInfo>* ret) override {
    ret->push_back(SampleEndpoint());
    // A caller in this process sees the 3, while one that reads the endpoint from a parcel sees
    // the default 0, because the member is not written.
    ret->back().localFlags = 3;  // stays here
    return Saw(17);
  }
  // The sign of hubId picks the outcome: below 0 the call fails, at 0 it succeeds without setting
  // *ret, and above 0 it hands out communication.
  ScopedKStatus registerEndpointHub(const std::shared_ptr<ch::IEndpointCallback>& cb, const ch::HubInfo& h,
                                    std::shared_ptr<ch::IEndpointCommunication>* ret) override {
    endpointCallback = cb;
    lastArgs = {h.hubId, 0, 0};
    // Recorded before the id is checked, so a refused registration also shows up as code 18 and
    // its callback is kept.
    Saw(18);
    if (h.hubId < 0) return ScopedKStatus::fromExceptionCode(EX_ILLEGAL_ARGUMENT);
    if (h.hubId > 0) *ret = communication;
    return Ok();
  }

  ScopedKStatus Nanoapp(int code, int32_t hub, int64_t id, int32_t tx) {
    lastArgs = {hub, id, tx};
    return Saw(code);
  }
  ScopedKStatus Saw(int code) {
    lastCode = code;
    return Ok();
  }
  int lastCode = 0;
  // The slots are 64 bits wide so that nanoapp and hub ids fit without being cut.
  std::array<int64_t, 3> lastArgs{};
  std::shared_ptr<ch::IContextHubCallback> callback;
  std::shared_ptr<ch::IEndpointCallback> endpointCallback;
  // The test sets this before it registers a hub with a positive id; otherwise that call succeeds
  // with a null pointer.
  std::shared_ptr<ch::IEndpointCommunication> communication;
};

// lastCount holds whatever number a call boils down to, so its meaning depends on lastCode.
// getUuid and getName leave it alone.
class HubCallback : public ch::BnContextHubCallback {
 public:
  ScopedKStatus handleNanoappInfo(const std::vector<ch::NanoappInfo>& apps) override {
    lastCount = static_cast<int>(apps.size());
    // all_of is true for an empty list, so this flag says something only together with a lastCount
    // above 0.
    sawLocalDefaults = std::all_of(apps.begin(), apps.end(),
                                   [](const ch::NanoappInfo& a) { return a.localFlags == 0 && !a.localNote; });
    return Saw(1);
  }
  ScopedKStatus handleContextHubMessage(const ch::ContextHubMessage& m, const std::vector<std::string>& perms) override {
    // SampleMessage with two permissions gives 2 + 3 payload bytes = 5.
    lastCount = static_cast<int>(perms.size() + m.payload.size());
    return Saw(2);
  }
  ScopedKStatus handleContextHubAsyncEvent(ch::AsyncEventType e) override {
    lastCount = static_cast<int32_t>(e);
    return Saw(3);
  }
  ScopedKStatus handleTransactionResult(int32_t tx, bool ok) override {
    // A failure is recorded as the negated id, so transaction 7 gives 7 or -7, while id 0 looks
    // the same both ways. Negating as unsigned keeps INT32_MIN defined.
    lastCount = ok ? tx : static_cast<int>(0u - static_cast<uint32_t>(tx));
    return Saw(4);
  }
  ScopedKStatus handleNanSessionRequest(const ch::NanSessionRequest& r) override {
    lastCount = r.enable;
    return Saw(5);
  }
  ScopedKStatus handleMessageDeliveryStatus(char16_t host, const ch::MessageDeliveryStatus& s) override {
    // The sum is formed in 64 bits and then narrowed, so host 65534 with sequence number 11 gives
    // 65545.
    lastCount = static_cast<int>(host + int64_t{s.sequenceNumber});
    return Saw(6);
  }
  ScopedKStatus getUuid(std::array<int8_t, 16>* ret) override {
    // Only the last byte is written; the other fifteen, or all sixteen without fillUuid, keep what
    // the caller passed in.
    if (fillUuid) (*ret)[15] = 15;
    return Saw(7);
  }
  ScopedKStatus getName(std::string* ret) override {
    *ret = "client";
    return Saw(8);
  }
  ScopedKStatus handlePccAuditEvent(const ch::PccAuditEvent& e) override {
    lastCount = e.kind;
    return Saw(9);  // reachable only in this process
  }
  ScopedKStatus Saw(int code) {
    lastCode = code;
    return Ok();
  }
  int lastCode = 0;
  int lastCount = 0;
  bool sawLocalDefaults = false;
  bool fillUuid = false;
};

// One-way calls land on a binder thread: each records its code and wakes
// the test.
class EndpointCallback : public ch::BnEndpointCallback {
 public:
  ScopedKStatus onEndpointStarted(const std::vector<ch::EndpointInfo>& e) override {
    return Saw(1, static_cast<int64_t>(e.size()));
  }
  ScopedKStatus onEndpointStopped(const std::vector<ch::EndpointId>& ids, ch::Reason r) override {
    // Packs count and reason into one value: two ids with reason 3 give 2003.
    return Saw(2, static_cast<int64_t>(ids.size()) * 1000 + static_cast<int8_t>(r));
  }
  ScopedKStatus onMessageReceived(int32_t id, const ch::Message& m) override {
    // Recording comes first, so Call sees the message even though the method then returns an
    // error.
    Saw(3, int64_t{id} + m.type);
    return ScopedKStatus::fromExceptionCode(EX_ILLEGAL_STATE);  // never reaches the sender
  }
  ScopedKStatus onMessageDeliveryStatusReceived(int32_t id, const ch::MessageDeliveryStatus& s) override {
    return Saw(4, int64_t{id} + s.errorCode);
  }
  ScopedKStatus onEndpointSessionOpenRequest(int32_t id, const ch::EndpointId& d, const ch::EndpointId&,
                                             const std::optional<std::string>& s) override {
    // A present service adds 1000, so session 5 with endpoint id 7 gives 12 without a service and
    // 1012 with one.
    return Saw(5, static_cast<int64_t>(static_cast<uint64_t>(id) + static_cast<uint64_t>(d.id) + (s ? 1000u : 0u)));
  }
  ScopedKStatus onCloseEndpointSession(int32_t id, ch::Reason r) override {
    return Saw(6, int64_t{id} * 1000 + static_cast<int8_t>(r));
  }
  ScopedKStatus onEndpointSessionOpenComplete(int32_t id) override { return Saw(7, id); }
  ScopedKStatus onDataFlowHostSinkRegistered(const ch::DataFlowSinkRegistrationParams& p) override {
    // The lock is taken here, not in Saw, because the two descriptor fields must change together
    // with the new entry in calls. Calling Saw under this guard would lock the same non-recursive
    // mutex twice and hang.
    std::lock_guard<std::mutex> guard(mutex);
    argumentFd = p.context.alertFds.ready.get();
    // Checked while the argument is still alive, since the descriptor belongs to it and may be
    // closed once this method returns.
    argumentFdOpen = fcntl(argumentFd, F_GETFD) != -1;
    return Note(8, p.flags);
  }
  ScopedKStatus onDataFlowOffloadEndpointUnregistered(const ch::DataFlowId& f, const ch::EndpointId&,
                                                      const std::vector<ch::EndpointId>& sinks) override {
    return Saw(9, static_cast<int64_t>(static_cast<uint64_t>(f.id) + sinks.size()));
  }

  ScopedKStatus Saw(int code, int64_t value) {
    std::lock_guard<std::mutex> guard(mutex);
    return Note(code, value);
  }
  // The caller must hold mutex, as calls is changed here without locking.
  ScopedKStatus Note(int code, int64_t value) {
    calls.emplace_back(code, value);
    cv.notify_all();
    return Ok();
  }
  // Waits for the n-th call and gives it.
  std::pair<int, int64_t> Call(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before sleeping, so a call that has already arrived returns at once,
    // and a spurious wakeup goes back to waiting. n counts from 0.
    cv.wait(lock, [&] { return calls.size() > n; });
    // Returned by value under the lock, because a later call can make the vector move its
    // elements.
    return calls[n];
  }
  // Guards calls and both descriptor fields. Wait with Call for the registration's entry before
  // reading those two.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<int, int64_t>> calls;
  int argumentFd = -1;
  bool argumentFdOpen = false;
};

}  // namespace contexthub_test
