#!/bin/sh
# The library exports the generated classes and the functions other
# libraries call, and nothing of the dispatchers and binder classes.
# Arguments: the library, the shared exports helpers.
set -eu
lib="$1"
. "$2"
symbols=$(nm -D --defined-only "$lib" | c++filt)
ns='ifgen::korvane::hardware::media::bufferpool2'
fail=0
expect_exported "$symbols" \
  "$ns::BufferStatusMessage::readFromParcel(KParcel const*)" \
  "$ns::BufferStatusMessage::writeToParcel(KParcel*) const" \
  "$ns::IClientManager::readFromParcel(KParcel const*, std::shared_ptr<$ns::IClientManager>*)" \
  "$ns::IClientManager::writeToParcel(KParcel*, std::shared_ptr<$ns::IClientManager> const&)" \
  "$ns::IClientManager::fromBinder(ndk::SpKIBinder const&)" \
  "$ns::IClientManager::descriptor" \
  "$ns::IConnection::FetchResult::readFromParcel(KParcel const*)" \
  "$ns::IAccessor::ConnectionInfo::writeToParcel(KParcel*) const" \
  "$ns::BpClientManager::registerSender(" \
  "$ns::BnObserver::createBinder()" \
  "$ns::IAllocatorDefault::allocateGraphic(" \
  "vtable for $ns::BnConnection"
expect_internals_hidden "$symbols"
exit $fail
