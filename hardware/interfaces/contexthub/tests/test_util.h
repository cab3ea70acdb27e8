// Helpers of the context hub tests: sample values of every type, with real
// descriptors where a type owns some.
#pragma once

#include <cutils/kshmem.h>
#include <ifgen/korvane/hardware/contexthub.h>
#include <korvane/binder_test.h>
#include <ndk-testing/parcels.h>

namespace contexthub_test {

namespace ch = ::ifgen::korvane::hardware::contexthub;
using Region = ch::SharedDataRegion;
using namespace ndk_testing;  // parcels as words, descriptor counts, round trips

// Each result needs an owner. The samples pass it straight to a member's set, and the OpenFds
// checks in the tests would show one that was left over.
inline int NewFd(const char* name = "hub") { return kshmem_create_region(name, 64); }

inline ch::EndpointId Id(int64_t id, int64_t hub) {
  ch::EndpointId e;
  e.id = id;
  e.hubId = hub;
  return e;
}

inline ch::ContextHubInfo SampleHub() {
  ch::ContextHubInfo h;
  h.name = "hub";
  h.vendor = "vendor";
  h.toolchain = "tc";
  h.hubId = 3;
  h.peakMips = 1.5f;
  h.maxMessageBytes = 4096;
  // The extreme value and the negative version below show up a reader that cuts a field short or
  // loses its sign.
  h.platformId = INT64_MIN;
  h.apiMajorVersion = -1;
  h.apiMinorVersion = 9;
  // This character does not fit in one byte, so narrowing the char16_t field would change it.
  h.apiPatchVersion = u'Ω';
  h.requiredPermissions = {"a", ""};
  h.reliableMessages = true;
  return h;
}

inline ch::VendorHubInfo SampleVendorHub() {
  ch::VendorHubInfo v;
  v.name = "vendor hub";
  // HubInfoFrames looks for this 2 to prove that a failed read left the union alone, so change
  // both together.
  v.version = 2;
  (void)v.extendedInfo.setParcelable(Id(1, 2));
  return v;
}

inline ch::HubInfo SampleHubInfo(bool vendor) {
  ch::HubInfo h;
  // Needs more than 32 bits, so an id cut to an int32 would not survive the round trip.
  h.hubId = 0x1122334455;
  if (vendor) {
    h.details = ch::HubInfo::HubDetails::make<ch::HubInfo::HubDetails::vendorHubInfo>(SampleVendorHub());
  } else {
    h.details = ch::HubInfo::HubDetails::make<ch::HubInfo::HubDetails::contextHubInfo>(SampleHub());
  }
  h.sharedData = ch::SharedDataCapabilities{true};
  return h;
}

inline ch::NanoappInfo SampleNanoapp(int64_t id) {
  ch::NanoappInfo n;
  n.nanoappId = id;
  n.nanoappVersion = 7;
  n.enabled = true;
  n.permissions = {"p"};
  n.rpcServices = {ch::NanoappRpcService{5, 6}};
  return n;
}

inline ch::ContextHubMessage SampleMessage() {
  ch::ContextHubMessage m;
  m.nanoappId = 42;
  // The top bit is set, so treating the field as a signed 16-bit number would turn it negative.
  m.hostEndpointId = u'\xfffe';
  m.messageType = -3;
  // Three bytes do not fill a 32-bit word, so the array has to be padded before the next field.
  m.payload = {1, -2, 3};
  m.permissions = {"x", "y"};
  m.reliable = true;
  m.sequenceNumber = 11;
  return m;
}

inline ch::Message SampleEndpointMessage() {
  ch::Message m;
  m.flags = 1;
  m.sequenceNumber = 2;
  m.permissions = {"perm"};
  m.type = 3;
  m.content = {9, 8};
  return m;
}

inline ch::EndpointInfo SampleEndpoint() {
  ch::EndpointInfo e;
  e.id = Id(7, 8);
  e.type = 1;
  e.name = "endpoint";
  e.version = 4;
  e.tag = "tag";
  e.requiredPermissions = {"r"};
  ch::Service s;
  s.format = 1;
  s.serviceDescriptor = "svc";
  s.majorVersion = 2;
  s.minorVersion = 3;
  (void)s.extendedInfo.setParcelable(Id(4, 5));
  e.services.push_back(s);
  // A default service follows the filled one, so a list with both kinds of element gets written
  // and read.
  e.services.emplace_back();
  ch::EndpointInfo::SharedDataSupportVersion v;
  v.version.major = 1;
  v.version.patch = u'p';
  v.flags = 2;
  e.sharedDataVersion = v;
  return e;
}

// A region that owns a descriptor of its own.
inline Region SampleRegion(int32_t id = 5) {
  Region r;
  r.regionId = id;
  r.memory.set(NewFd("region"));
  r.size = 4096;
  // Text, null and empty string side by side: the three must stay distinct after a round trip.
  r.names = std::vector<std::optional<std::string>>{"a", std::nullopt, ""};
  return r;
}

// ready and consumed are required for writing, while error may stay unset, in which case it reads
// back as -1.
inline ch::DataFlowAlertFds SampleAlerts(bool third = false) {
  ch::DataFlowAlertFds a;
  a.ready.set(NewFd("ready"));
  a.consumed.set(NewFd("consumed"));
  if (third) a.error.set(NewFd("error"));
  return a;
}

inline ch::DataFlowInfo SampleFlowInfo() {
  ch::DataFlowInfo f;
  f.region = SampleRegion(1);
  f.flowId = 9;
  f.alertFds = SampleAlerts(true);
  f.name = "flow";
  return f;
}

// The result owns seven descriptors: four in context.info (its region and three alerts), one in
// context.region and two in context.alertFds. Each call makes new ones, so two registrations share
// none.
inline ch::DataFlowSinkRegistrationParams SampleRegistration() {
  ch::DataFlowSinkRegistrationParams p;
  p.context.flowId = ch::DataFlowId{3, 4};
  p.context.info = SampleFlowInfo();
  p.context.region = SampleRegion(2);
  p.context.offset = 64;
  p.context.alertFds = SampleAlerts();
  p.sink = Id(1, 1);
  p.source = Id(2, 2);
  p.message = SampleEndpointMessage();
  p.flags = 5;
  return p;
}

inline Region::DataFlowMetadata SampleMetadata() {
  Region::DataFlowMetadata m;
  m.version = Region::Version{1, 2, u'3'};
  m.flowId = 4;
  m.source = Region::EndpointIdFixedSize{5, 6};
  m.blockSize = 7;
  m.blockCount = 8;
  Region::DataFlowElementConfig::VariableSize v;
  // The variable-size alternative is chosen here, so a sweep over this sample goes through the
  // union's reader as well as the plain fields.
  v.alignment = 16;
  v.reserved = {1, 2, 3, 4, 5, 6};
  m.elementConfig = Region::DataFlowElementConfig::make<Region::DataFlowElementConfig::variableSize>(v);
  m.state = -1;
  m.reserved[10] = 11;
  return m;
}

}  // namespace contexthub_test
