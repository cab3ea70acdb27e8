#!/bin/sh
# The library exports the generated classes and lists the common types
# library as needed (without calling it), and exports nothing of the
# dispatchers and binder classes.
set -eu
lib="$1"
symbols=$(nm -D --defined-only "$lib" | c++filt)
ns='ifgen::korvane::hardware::contexthub'
fail=0
for want in \
  "$ns::IContextHub::fromBinder(ndk::SpKIBinder const&)" \
  "$ns::IContextHub::descriptor" \
  "$ns::IEndpointCommunication::IRegisterOffloadSinkCallback::descriptor" \
  "$ns::IEndpointCommunication::BpRegisterOffloadSinkCallback::addSinkInRegion(" \
  "$ns::IEndpointCommunication::BnRegisterOffloadSinkCallback::createBinder()" \
  "$ns::BpContextHubCallback::handlePccAuditEvent(" \
  "$ns::IEndpointCallbackDefault::onEndpointStarted(" \
  "$ns::SharedDataRegion::DataFlowElementConfig::readFromParcel(KParcel const\*)" \
  "$ns::HubInfo::HubDetails::writeToParcel(KParcel\*) const" \
  "$ns::DataFlowSinkRegistrationParams::readFromParcel(KParcel const\*)" \
  "vtable for $ns::BnEndpointCommunication"; do
  if ! printf '%s\n' "$symbols" | grep -qF -- "$(printf '%s' "$want" | sed 's/\\//g')"; then
    echo "missing export: $want"; fail=1
  fi
done
for unwanted in onTransact _class ICInterfaceData; do
  if printf '%s\n' "$symbols" | grep -q -- "$unwanted"; then
    echo "exported by mistake:"; printf '%s\n' "$symbols" | grep -- "$unwanted"; fail=1
  fi
done
if ! readelf -d "$lib" | grep -q 'NEEDED.*\[korvane.hardware.common-V2-ndk'; then
  echo "korvane.hardware.common-V2-ndk is not listed as needed"; fail=1
fi
exit $fail
