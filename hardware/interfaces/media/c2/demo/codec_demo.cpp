// A short tour of the codec bindings: a store served by another (loopback)
// process lists its component and creates it for a client's listener; the
// client queues work, the component hands it back through the listener one
// way; the unavailable batching call is refused without a transaction, and
// the proxy learns the package's version and hash.
#include <cstdio>

#include "../tests/codec_services.h"

using namespace codec_test;  // NOLINT

int main() {
  const KBinderProcess service = KBinderTest_newProcess();
  KBinderTest_enterProcess(service);
  auto impl = SharedRefBase::make<Store>();
  ndk::SpKIBinder local = impl->asBinder();
  KBinderTest_enterProcess(0);
  auto store = c2::IComponentStore::fromBinder(ndk::SpKIBinder(KBinderTest_viewFrom(local.get(), 0)));
  if (store == nullptr) return 1;

  std::vector<c2::IComponentStore::ComponentTraits> traits;
  if (!store->listComponents(&traits).isOk() || traits.empty()) return 1;
  std::printf("store lists %s (%s)\n", traits[0].name.c_str(), traits[0].mediaType.c_str());

  auto listener = SharedRefBase::make<Listener>();
  std::shared_ptr<c2::IComponent> component;
  if (!store->createComponent(traits[0].name, listener, nullptr, &component).isOk() || component == nullptr) {
    return 1;
  }
  std::printf("component created: remote=%s\n", component->isRemote() ? "yes" : "no");
  if (!component->start().isOk()) return 1;

  c2::WorkBundle bundle = Bundle(2, false);
  bundle.works[0].input.ordinal = {40000, 1, 0};
  const int fdsBefore = OpenFds();
  ndk::ScopedKStatus queued = component->queue(bundle);
  std::printf("queue(%zu works, %zu blocks): %s\n", bundle.works.size(), bundle.baseBlocks.size(),
              queued.isOk() ? "OK" : "failed");
  listener->await("onWorkDone");
  std::printf("listener: onWorkDone with %zu works, first at %lld us\n", listener->doneWorks,
              static_cast<long long>(listener->lastOrdinal.timestampUs));
  std::printf("descriptors open before and after the call: %d, %d\n", fdsBefore, OpenFds());

  c2::IComponent::BatchingSupport support;
  ndk::ScopedKStatus refused = component->configureBatching(c2::BatchingConfig(), &support);
  std::printf("configureBatching: status %d (unavailable; nothing sent)\n", refused.getStatus());

  int32_t version = 0;
  std::string hash;
  component->getInterfaceVersion(&version);
  component->getInterfaceHash(&hash);
  std::printf("version %d, hash %s\n", version, hash.c_str());
  return component->stop().isOk() && component->release().isOk() ? 0 : 1;
}
