#!/bin/sh
# The library exports the generated classes, nothing of the dispatchers and
# binder classes, and lists the common types library as needed (without
# calling it). Arguments: the library, the shared export checker.
set -eu
if ! readelf -d "$1" | grep -q 'NEEDED.*\[korvane.hardware.common-V2-ndk'; then
  echo "korvane.hardware.common-V2-ndk is not listed as needed"; exit 1
fi
ns='ifgen::korvane::hardware::contexthub'
exec sh "$2" "$1" \
  "$ns::IContextHub::fromBinder(ndk::SpKIBinder const&)" \
  "$ns::IContextHub::descriptor" \
  "$ns::IEndpointCommunication::IRegisterOffloadSinkCallback::descriptor" \
  "$ns::IEndpointCommunication::BpRegisterOffloadSinkCallback::addSinkInRegion(" \
  "$ns::IEndpointCommunication::BnRegisterOffloadSinkCallback::createBinder()" \
  "$ns::BpContextHubCallback::handlePccAuditEvent(" \
  "$ns::IEndpointCallbackDefault::onEndpointStarted(" \
  "$ns::SharedDataRegion::DataFlowElementConfig::readFromParcel(KParcel const*)" \
  "$ns::HubInfo::HubDetails::writeToParcel(KParcel*) const" \
  "$ns::DataFlowSinkRegistrationParams::readFromParcel(KParcel const*)" \
  "vtable for $ns::BnEndpointCommunication"
