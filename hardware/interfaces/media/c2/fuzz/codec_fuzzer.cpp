// Reads codec values and serves codec requests from arbitrary bytes: every
// outcome must be a status, never a crash, a hang or an abort on
// allocation. The first byte picks the road: even, the readers of the
// package's types over the rest; odd, a request to one of the ten stubs,
// the second byte naming the interface and the third the code.
#include <stddef.h>
#include <stdint.h>

#include <korvane/binder_test.h>

#include "../tests/codec_services.h"

namespace {

using namespace codec_test;  // NOLINT

template <typename... T>
void ReadAll(const uint8_t* data, size_t size) {
  ndk::ScopedKParcel p(KParcel_create());
  if (KParcelTest_setData(p.get(), data, size) != STATUS_OK) return;
  auto one = [&](auto value) {
    KParcel_setDataPosition(p.get(), 0);
    if (ndk::readData(p.get(), &value) == STATUS_OK) {
      ndk::ScopedKParcel again(KParcel_create());
      (void)ndk::writeData(again.get(), value);
    }
  };
  (one(T()), ...);
}

struct Stubs {
  std::vector<std::shared_ptr<ndk::ICInterface>> all = {
      SharedRefBase::make<Component>(nullptr), SharedRefBase::make<ComponentInterface>(),
      SharedRefBase::make<Listener>(),         SharedRefBase::make<Store>(),
      SharedRefBase::make<Configurable>(),     SharedRefBase::make<GraphicAllocator>(),
      SharedRefBase::make<PooledAllocator>(),  SharedRefBase::make<InputSink>(),
      SharedRefBase::make<InputSurface>(),     SharedRefBase::make<Connection>(),
  };
  std::vector<ndk::SpKIBinder> binders;
  Stubs() {
    for (auto& s : all) binders.push_back(s->asBinder());
  }
};

void Serve(const uint8_t* data, size_t size) {
  static Stubs* const stubs = new Stubs();
  if (size < 2) return;
  const ndk::SpKIBinder& binder = stubs->binders[data[0] % stubs->binders.size()];
  const uint32_t code = data[1] == 0xFF ? 0xFFFFFF : data[1] == 0xFE ? 0xFFFFFE : data[1] % 17;
  ndk::ScopedKParcel body(KParcel_create());
  if (KParcelTest_setData(body.get(), data + 2, size - 2) != STATUS_OK) return;
  KParcel* in = nullptr;
  if (KIBinder_prepareTransaction(binder.get(), &in) != STATUS_OK) return;
  KParcel_appendFrom(body.get(), in, 0, KParcel_getDataSize(body.get()));
  KParcel* out = nullptr;
  (void)KIBinder_transact(binder.get(), code, &in, &out, 0);
  if (in != nullptr) KParcel_delete(in);
  if (out != nullptr) KParcel_delete(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    ReadAll<c2::WorkBundle, c2::BatchingConfig, c2::FieldSupportedValues, c2::SettingResult, c2::StructDescriptor,
            c2::IComponent::BlockPoolAllocator, c2::IComponent::BlockPool,
            c2::IGraphicBufferAllocator::Allocation, c2::IPooledGraphicBufferAllocator::Allocation,
            c2::IConfigurable::QuerySupportedValuesResult, c2::IConfigurable::ConfigResult,
            std::vector<c2::IComponentStore::ComponentTraits>, std::vector<c2::BaseBlock>>(data + 1, size - 1);
  } else {
    Serve(data + 1, size - 1);
  }
  return 0;
}
