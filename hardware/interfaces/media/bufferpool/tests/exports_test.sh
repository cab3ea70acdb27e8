#!/bin/sh
# The library exports the generated classes and the functions other
# libraries call, and nothing of the dispatchers and binder classes.
set -eu
lib="$1"
symbols=$(nm -D --defined-only "$lib" | c++filt)
ns='ifgen::korvane::hardware::media::bufferpool2'
fail=0
for want in \
  "$ns::BufferStatusMessage::readFromParcel(KParcel const\*)" \
  "$ns::BufferStatusMessage::writeToParcel(KParcel\*) const" \
  "$ns::IClientManager::readFromParcel(KParcel const\*, std::shared_ptr<$ns::IClientManager>\*)" \
  "$ns::IClientManager::writeToParcel(KParcel\*, std::shared_ptr<$ns::IClientManager> const&)" \
  "$ns::IClientManager::fromBinder(ndk::SpKIBinder const&)" \
  "$ns::IClientManager::descriptor" \
  "$ns::IConnection::FetchResult::readFromParcel(KParcel const\*)" \
  "$ns::IAccessor::ConnectionInfo::writeToParcel(KParcel\*) const" \
  "$ns::BpClientManager::registerSender(" \
  "$ns::BnObserver::createBinder()" \
  "$ns::IAllocatorDefault::allocateGraphic(" \
  "vtable for $ns::BnConnection"; do
  if ! printf '%s\n' "$symbols" | grep -qF -- "$(printf '%s' "$want" | sed 's/\\//g')"; then
    echo "missing export: $want"; fail=1
  fi
done
for unwanted in onTransact _class ICInterfaceData; do
  if printf '%s\n' "$symbols" | grep -q -- "$unwanted"; then
    echo "exported by mistake:"; printf '%s\n' "$symbols" | grep -- "$unwanted"; fail=1
  fi
done
exit $fail
