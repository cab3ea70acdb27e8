// Serves arbitrary requests to the five dispatchers and reads the package's
// values from arbitrary bytes: every outcome must be a status, never a
// crash, a hang, an abort on allocation or a leaked descriptor.
//
// Input: one byte choosing the interface, one the code (255: the meta
// codes), one the number of descriptor objects (at most 3), one word
// offset per object, then the request data.
#include <stddef.h>
#include <stdint.h>

#include "services.h"

namespace {

using namespace contexthub_test;

template <typename T>
void Read(const KParcel* p) {
  KParcel_setDataPosition(p, 0);
  T value;
  (void)value.readFromParcel(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<ndk::SpKIBinder> binders = [] {
    std::vector<ndk::SpKIBinder> b;
    b.push_back(ndk::SharedRefBase::make<Hub>()->asBinder());
    b.push_back(ndk::SharedRefBase::make<HubCallback>()->asBinder());
    b.push_back(ndk::SharedRefBase::make<EndpointCallback>()->asBinder());
    b.push_back(ndk::SharedRefBase::make<EndpointCommunication>()->asBinder());
    b.push_back(ndk::SharedRefBase::make<OffloadSink>()->asBinder());
    return b;
  }();
  if (size < 3) return 0;
  const ndk::SpKIBinder& binder = binders[data[0] % binders.size()];
  const uint32_t code = data[1] == 255 ? 0xFFFFFE + (data[2] & 1) : data[1] % 20;
  size_t objects = data[2] % 4;
  size_t at = 3;
  if (size < at + objects) return 0;
  ndk::ScopedKParcel body(KParcel_create());
  std::vector<int32_t> offsets;
  for (size_t i = 0; i < objects; ++i) offsets.push_back(data[at++] * 4);
  if (KParcelTest_setData(body.get(), data + at, size - at) != STATUS_OK) return 0;
  for (int32_t offset : offsets) {
    int fd = kshmem_create_region("fuzz", 8);
    (void)KParcelTest_addObject(body.get(), offset, fd, nullptr);
    close(fd);
  }

  Read<ch::HubInfo>(body.get());
  Read<ch::EndpointInfo>(body.get());
  Read<ch::NanoappInfo>(body.get());
  Read<ch::ContextHubMessage>(body.get());
  Read<ch::PccAuditEvent>(body.get());
  Read<ch::DataFlowSinkRegistrationParams>(body.get());
  Read<Region::DataFlowMetadata>(body.get());
  Read<Region::DataFlowVariableSizeBlockHeaderV6>(body.get());
  Read<Region::DataFlowSinkMetadata>(body.get());

  KParcel* in = nullptr;
  if (KIBinder_prepareTransaction(binder.get(), &in) != STATUS_OK) return 0;
  (void)KParcel_appendFrom(body.get(), in, 0, KParcel_getDataSize(body.get()));
  KParcel* out = nullptr;
  (void)KIBinder_transact(binder.get(), code, &in, &out, 0);
  if (in != nullptr) KParcel_delete(in);
  if (out != nullptr) KParcel_delete(out);
  return 0;
}
