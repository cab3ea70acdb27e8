#!/bin/sh
# The library exports the generated classes and nothing of the dispatchers
# and binder classes; the buffer pool's four functions come from
# libbufpool_stubs, which it links. Arguments: the library, the shared
# exports check.
set -eu
lib="$1"
check="$2"
symbols=$(nm -D --defined-only "$lib" | c++filt)
needed=$(nm -D --undefined-only "$lib" | c++filt)
ns='ifgen::korvane::hardware::media::c2'
bp='ifgen::korvane::hardware::media::bufferpool2'
fail=0
sh "$check" "$lib" \
  "$ns::WorkBundle::readFromParcel(KParcel const*)" \
  "$ns::BaseBlock::writeToParcel(KParcel*) const" \
  "$ns::FieldSupportedValues::readFromParcel(KParcel const*)" \
  "$ns::IComponent::fromBinder(ndk::SpKIBinder const&)" \
  "$ns::IComponent::descriptor" \
  "$ns::BpComponent::configureBatching(" \
  "$ns::BnComponentStore::createBinder()" \
  "$ns::IComponentListenerDefault::onWorkDone(" \
  "$ns::IInputSurface::readFromParcel(KParcel const*, std::shared_ptr<$ns::IInputSurface>*)" \
  "vtable for $ns::BnConfigurable" || fail=1
for want in \
  "$bp::BufferStatusMessage::readFromParcel(KParcel const*)" \
  "$bp::BufferStatusMessage::writeToParcel(KParcel*) const" \
  "$bp::IClientManager::readFromParcel(KParcel const*, std::shared_ptr<$bp::IClientManager>*)" \
  "$bp::IClientManager::writeToParcel(KParcel*, std::shared_ptr<$bp::IClientManager> const&)"; do
  if ! printf '%s\n' "$needed" | grep -qF -- "$want" || printf '%s\n' "$symbols" | grep -qF -- "$want"; then
    echo "not taken from libbufpool_stubs: $want"; fail=1
  fi
done
exit $fail
