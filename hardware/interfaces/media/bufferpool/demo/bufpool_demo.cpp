// A short tour of the buffer pool bindings: an allocator served by another
// (loopback) process hands a graphics buffer and a fence to a client, which
// sees the same pixels; a connection fetches, the unavailable method is
// refused without a transaction, and the proxy learns the version once.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include <cutils/kshmem.h>
#include <ifgen/korvane/hardware/media/bufferpool2.h>
#include <korvane/binder_test.h>

namespace bp = ::ifgen::korvane::hardware::media::bufferpool2;

namespace {

// Service side of the demo's graphics path. main calls it through a proxy, so whatever a method
// puts into ret is written into a reply and read back as the client's own object.
class Allocator : public bp::BnAllocator {
 public:
  ndk::ScopedKStatus getAllocatorType(bp::IAllocator::AllocatorType* ret) override {
    *ret = static_cast<bp::IAllocator::AllocatorType>(1);
    return ndk::ScopedKStatus::ok();
  }
  ndk::ScopedKStatus allocateGraphic(const bp::AllocationGraphicParam& param,
                                     bp::IAllocator::AllocationResult* ret) override {
    KHardwareBuffer_Desc d{};
    d.width = static_cast<uint32_t>(param.width);
    d.height = static_cast<uint32_t>(param.height);
    d.layers = 1;
    d.format = static_cast<uint32_t>(param.format);
    KHardwareBuffer* buffer = nullptr;
    // On failure the method returns before it touches ret, and the caller gets a service-specific
    // error with code 1 in place of a buffer.
    if (KHardwareBuffer_allocate(&d, &buffer) != 0) {
      return ndk::ScopedKStatus::fromServiceSpecificErrorWithMessage(1, "bad size");
    }
    void* pixels = nullptr;
    KHardwareBuffer_lock(buffer, 0, -1, nullptr, &pixels);
    // The text and its terminator take 25 bytes; the 64 by 1 buffer that main requests has four
    // bytes per pixel, so at least 256 bytes are there.
    std::strcpy(static_cast<char*>(pixels), "painted by the allocator");
    ret->buffer.id = 1;
    // hwbBuffer is optional, so it has to be emplaced before it can hold the allocated buffer.
    ret->buffer.hwbBuffer.emplace(buffer);
    ret->fence.set(kshmem_create_region("fence", 4));
    return ndk::ScopedKStatus::ok();
  }
  ndk::ScopedKStatus getWaitableObject(bp::WaitableObject* ret) override {
    // A WaitableObject without a descriptor cannot be written to a parcel, so an OK answer needs
    // one set here.
    ret->fd.set(kshmem_create_region("waitable", 4));
    return ndk::ScopedKStatus::ok();
  }
};

class Connection : public bp::BnConnection {
 public:
  // Appends one failure per request, in request order, holding the negated buffer id: ids 3 and 4
  // give -3 and -4, and main prints the -3.
  ndk::ScopedKStatus fetch(const std::vector<bp::IConnection::FetchInfo>& infos,
                           std::vector<bp::IConnection::FetchResult>* ret) override {
    for (const auto& info : infos) {
      ret->push_back(bp::IConnection::FetchResult::make<bp::IConnection::FetchResult::failure>(
          -info.bufferId));
    }
    return ndk::ScopedKStatus::ok();
  }
  ndk::ScopedKStatus sync() override { return ndk::ScopedKStatus::ok(); }
  ndk::ScopedKStatus getAllocator(std::shared_ptr<bp::IAllocator>*) override {
    return ndk::ScopedKStatus::ok();
  }
};

// Makes an Impl inside the given process and returns the interface as process 0 sees it. The impl
// handle ends with this function, so the reference in keep has to last as long as the service is
// used.
template <typename I, typename Impl>
std::shared_ptr<I> ServeElsewhere(KBinderProcess process, std::vector<ndk::SpKIBinder>* keep) {
  KBinderTest_enterProcess(process);
  // The stub and its binder are both made before the switch back to process 0, because the binder
  // belongs to the process that is current when it is made.
  auto impl = ndk::SharedRefBase::make<Impl>();
  keep->push_back(impl->asBinder());
  KBinderTest_enterProcess(0);
  // Viewing the binder from process 0 makes it remote there, so fromBinder returns a proxy and
  // calls really pass through parcels.
  return I::fromBinder(ndk::SpKIBinder(KBinderTest_viewFrom(keep->back().get(), 0)));
}

}  // namespace

int main() {
  const KBinderProcess service = KBinderTest_newProcess();
  std::vector<ndk::SpKIBinder> keep;
  auto allocator = ServeElsewhere<bp::IAllocator, Allocator>(service, &keep);
  auto connection = ServeElsewhere<bp::IConnection, Connection>(service, &keep);
  std::printf("allocator proxy: remote=%d descriptor=%s\n", allocator->isRemote(),
              bp::IAllocator::descriptor);

  bp::AllocationGraphicParam param;
  param.width = 64;
  param.height = 1;
  param.format = KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM;
  bp::IAllocator::AllocationResult result;
  ndk::ScopedKStatus st = allocator->allocateGraphic(param, &result);
  void* pixels = nullptr;
  // The client locks the buffer it received, not the one the service allocated; reading the
  // painted text here shows that both refer to the same pixels.
  KHardwareBuffer_lock(result.buffer.hwbBuffer->get(), 0, -1, nullptr, &pixels);
  KHardwareBuffer_Desc desc{};
  KHardwareBuffer_describe(result.buffer.hwbBuffer->get(), &desc);
  std::printf("allocateGraphic: %s, buffer %ux%u reads \"%s\", fence fd %s\n",
              st.getDescription().c_str(), desc.width, desc.height, static_cast<char*>(pixels),
              result.fence.get() >= 0 ? "received" : "missing");

  // A width of 0 leads to the allocator's error branch, whose code and message then show up in the
  // printed status.
  param.width = 0;
  st = allocator->allocateGraphic(param, &result);
  std::printf("allocateGraphic of no pixels: %s\n", st.getDescription().c_str());

  std::vector<bp::IConnection::FetchInfo> infos(2);
  infos[0].bufferId = 3;
  infos[1].bufferId = 4;
  std::vector<bp::IConnection::FetchResult> results;
  st = connection->fetch(infos, &results);
  std::printf("fetch: %s, %zu results, first failure %d\n", st.getDescription().c_str(),
              results.size(), results[0].get<bp::IConnection::FetchResult::failure>());
  std::shared_ptr<bp::IAllocator> none;
  // The proxy answers this itself, so the service's OK is not what gets printed and none stays
  // null.
  st = connection->getAllocator(&none);
  std::printf("getAllocator across processes: %s (nothing sent)\n", st.getDescription().c_str());

  int32_t version = 0;
  std::string hash;
  allocator->getInterfaceVersion(&version);
  allocator->getInterfaceHash(&hash);
  std::printf("peer version %d, hash %s\n", version, hash.c_str());
  return 0;
}
