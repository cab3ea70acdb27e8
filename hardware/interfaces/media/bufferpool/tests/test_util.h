// Helpers of the buffer pool tests: parcels, their words, descriptors and
// sample values that own real descriptors and graphics buffers.
#pragma once

#include <unistd.h>

#include <cstring>
#include <vector>

#include <cutils/kshmem.h>
#include <ifgen/korvane/hardware/media/bufferpool2.h>
#include <korvane/binder_test.h>
#include <ndk-testing/parcels.h>

namespace bufferpool_test {

namespace bp = ::ifgen::korvane::hardware::media::bufferpool2;
namespace common = ::ifgen::korvane::hardware::common;
using HardwareBuffer = ::ifgen::korvane::hardware::HardwareBuffer;

using namespace ndk_testing;  // parcels as words, descriptor counts, round trips

inline HardwareBuffer NewBuffer(uint32_t width = 4, uint32_t height = 2) {
  KHardwareBuffer_Desc d{};
  d.width = width;
  d.height = height;
  d.layers = 1;
  d.format = KHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM;
  KHardwareBuffer* b = nullptr;
  KHardwareBuffer_allocate(&d, &b);
  return HardwareBuffer(b);
}

inline uint64_t BufferId(const HardwareBuffer& b) {
  uint64_t id = 0;
  KHardwareBuffer_getId(b.get(), &id);
  return id;
}

inline common::NativeHandle NewHandle(int fds, std::vector<int32_t> ints) {
  common::NativeHandle h;
  for (int i = 0; i < fds; ++i) h.fds.emplace_back(kshmem_create_region("handle", 64));
  h.ints = std::move(ints);
  return h;
}

// A buffer with a native handle of two descriptors and a graphics buffer.
inline bp::Buffer FullBuffer(int32_t id) {
  bp::Buffer b;
  b.id = id;
  b.buffer = NewHandle(2, {7, 8});
  b.hwbBuffer = NewBuffer();
  return b;
}

inline bp::IAccessor::ConnectionInfo FullConnectionInfo() {
  bp::IAccessor::ConnectionInfo info;
  info.connectionId = 0x1122334455667788;
  info.msgId = 9;
  info.toFmqDesc.grantors.resize(3);
  info.toFmqDesc.grantors[2].extent = 4096;
  info.toFmqDesc.handle = NewHandle(1, {});
  info.toFmqDesc.quantum = 40;
  info.fromFmqDesc.handle = NewHandle(1, {3});
  info.fromFmqDesc.quantum = 12;
  info.fromFmqDesc.flags = 1;
  return info;
}

}  // namespace bufferpool_test
