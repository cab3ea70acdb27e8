#!/bin/sh
# The library exports the generated classes and the functions other
# libraries call, and nothing of the dispatchers and binder classes.
# Arguments: the library, the shared export checker.
set -eu
ns='ifgen::korvane::hardware::media::bufferpool2'
exec sh "$2" "$1" \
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
